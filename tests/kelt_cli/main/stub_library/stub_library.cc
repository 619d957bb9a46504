// A shared library that defines none of the functions the program looks for: put where the
// program looks for one it opens on first use, it loads and lacks them all.
extern "C" int kelt_stub_library() { return 0; }
