// A streaming zip writer: local header, raw deflate data and a data descriptor per entry,
// then the central directory. It holds one entry's compressor at a time, so an archive of
// any number of files needs no more memory than one buffer.

#include <zlib.h>

#include <cstdint>
#include <limits>

#include "base/format.h"
#include "kelt_libs/util/system.h"

namespace kelt::kelt_libs::util {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion20 = 20;
// Bit 3: checksum and sizes follow the content, because a stream cannot go back to fill in the
// header.
constexpr uint16_t kFlagDataDescriptor = 0x8;
constexpr uint16_t kFlagUtf8 = 0x800;
constexpr uint16_t kMethodDeflate = 8;
// The largest value the 32-bit size and offset fields hold; no Zip64 records are written, so
// anything above it is refused.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

void Put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
// Zip fields are little-endian: kLocalHeaderSig, 0x04034b50, is stored as the bytes 50 4b 03 04.
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool HasNonAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

// The state shared by ZipWriter and the entry streams it hands out: the output position, the
// finished entries waiting for the directory, and at most one open compressor. Each entry runs
// through Begin, any number of Writes and EndEntry; Finish comes last.
struct ZipWriter::Impl {
  struct Done {
    std::string name;
    uint16_t flags;
    uint32_t crc;
    uint64_t compressed, size, offset;
  };

  // The stream of the entry being written.
  class EntryWriter : public Writer {
   public:
    EntryWriter(std::shared_ptr<Impl> zip, uint64_t serial)
        : zip_(std::move(zip)), serial_(serial) {}
    std::pair<size_t, Error> Write(std::string_view data) override {
      // A stream kept past the next Create is refused instead of writing into the wrong entry:
      // after the second Create the serial is 2, while the first stream still holds 1.
      if (!zip_->open || zip_->serial != serial_)
        return {0, Error::New("zip: write to closed file")};
      if (Error e = zip_->Deflate(data, Z_NO_FLUSH)) return {0, e};
      // The checksum and size cover the uncompressed bytes; Deflate counts the compressed ones.
      zip_->crc = static_cast<uint32_t>(
          crc32_z(zip_->crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
      zip_->size += data.size();
      return {data.size(), Error()};
    }

   private:
    std::shared_ptr<Impl> zip_;
    uint64_t serial_;
  };

  explicit Impl(Writer& w) : out(w) {}
  ~Impl() {
    // Frees the compressor of an entry that was never ended; nothing more is written.
    if (open) deflateEnd(&z);
  }

  // All output passes through here, so `offset` stays equal to the position within the archive,
  // from which the header offsets are taken.
  Error Emit(std::string_view bytes) {
    if (failed) return failed;
    auto [n, err] = out.Write(bytes);
    offset += n;
    if (err) failed = err;
    return err;
  }

  Error Deflate(std::string_view data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[64 * 1024];
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Error::New("zip: deflate failed");
      size_t have = sizeof buf - z.avail_out;
      compressed += have;
      if (have)
        if (Error e = Emit(std::string_view(buf, have))) return e;
      // Without a flush, room left in buf means the input is used up; a full buf may hide more
      // output, so the loop runs again. zlib may still hold bytes back, so `compressed` is final
      // only after Z_FINISH reaches Z_STREAM_END.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
    }
    return Error();
  }

  Error EndEntry() {
    if (!open) return Error();
    Error e = Deflate({}, Z_FINISH);
    // Released before the error is looked at, and `open` cleared with it, so the destructor cannot
    // end the same stream twice.
    deflateEnd(&z);
    open = false;
    if (e) return e;
    // Must come before the casts below, which would cut larger values to 32 bits.
    if (compressed > kMax32 || size > kMax32) return Error::New("zip: archive too large");
    std::string dd;
    Put32(dd, kDataDescriptorSig);
    Put32(dd, crc);
    Put32(dd, static_cast<uint32_t>(compressed));
    Put32(dd, static_cast<uint32_t>(size));
    done.push_back({name, flags, crc, compressed, size, entry_offset});
    return Emit(dd);
  }

  Error Begin(const std::string& entry_name) {
    // Has to come first: the previous entry's last bytes and descriptor still move `offset`, which
    // becomes this entry's start.
    if (Error e = EndEntry()) return e;
    if (entry_name.size() > 0xffff) return Error::New("zip: FileHeader.Name too long");
    if (offset > kMax32) return Error::New("zip: archive too large");
    name = entry_name;
    flags = kFlagDataDescriptor | (HasNonAscii(name) ? kFlagUtf8 : 0);
    // For "a.txt" at offset 0 the header takes 30 + 5 = 35 bytes; with 10 compressed bytes and the
    // 16-byte descriptor, the next entry starts at 61.
    entry_offset = offset;
    crc = 0;
    compressed = size = 0;
    std::string h;
    Put32(h, kLocalHeaderSig);
    Put16(h, kVersion20);
    Put16(h, flags);
    Put16(h, kMethodDeflate);
    Put16(h, 0);  // time
    Put16(h, 0);  // date
    Put32(h, 0);  // crc, sizes: in the data descriptor
    Put32(h, 0);
    Put32(h, 0);
    Put16(h, static_cast<uint16_t>(name.size()));
    Put16(h, 0);  // extra
    h += name;
    if (Error e = Emit(h)) return e;
    z = z_stream{};
    // Negative window bits select raw deflate, without the zlib header and trailer that a zip
    // entry must not contain.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      return Error::New("zip: deflate failed");
    // Set only once deflateInit2 has succeeded, so EndEntry and the destructor never end a stream
    // that was not started.
    open = true;
    ++serial;
    return Error();
  }

  Error Finish() {
    if (Error e = EndEntry()) return e;
    // The end record counts entries in 16 bits: 65535 pass, 65536 are refused.
    if (done.size() > 0xffff) return Error::New("zip: too many entries");
    const uint64_t cd_start = offset;
    std::string cd;
    for (const Done& d : done) {
      Put32(cd, kCentralHeaderSig);
      Put16(cd, kVersion20);  // made by: version 2.0, no particular system
      Put16(cd, kVersion20);
      Put16(cd, d.flags);
      Put16(cd, kMethodDeflate);
      Put16(cd, 0);
      Put16(cd, 0);
      Put32(cd, d.crc);
      Put32(cd, static_cast<uint32_t>(d.compressed));
      Put32(cd, static_cast<uint32_t>(d.size));
      Put16(cd, static_cast<uint16_t>(d.name.size()));
      Put16(cd, 0);  // extra
      Put16(cd, 0);  // comment
      Put16(cd, 0);  // disk
      Put16(cd, 0);  // internal attributes
      Put32(cd, 0);  // external attributes
      Put32(cd, static_cast<uint32_t>(d.offset));
      cd += d.name;
    }
    // Taken before the end record is appended to the same buffer, since the directory size must
    // not include it.
    const uint64_t cd_size = cd.size();
    if (cd_start > kMax32 || cd_size > kMax32) return Error::New("zip: archive too large");
    Put32(cd, kEndSig);
    Put16(cd, 0);
    Put16(cd, 0);
    // Entries on this disk and in total, equal because the archive is a single piece.
    Put16(cd, static_cast<uint16_t>(done.size()));
    Put16(cd, static_cast<uint16_t>(done.size()));
    Put32(cd, static_cast<uint32_t>(cd_size));
    Put32(cd, static_cast<uint32_t>(cd_start));
    Put16(cd, 0);
    return Emit(cd);
  }

  Writer& out;
  Error failed;  // the first write failure of the output: every later step reports it
  uint64_t offset = 0;
  std::vector<Done> done;
  bool closed = false;
  // The open entry.
  bool open = false;
  uint64_t serial = 0;
  z_stream z{};
  std::string name;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0, entry_offset = 0;
};

ZipWriter::ZipWriter(Writer& out) : impl_(std::make_shared<Impl>(out)) {}

ZipWriter::~ZipWriter() = default;

std::pair<std::shared_ptr<Writer>, Error> ZipWriter::Create(const std::string& name) {
  if (impl_->closed) return {nullptr, Error::New("zip: writer closed")};
  if (Error e = impl_->Begin(name)) return {nullptr, e};
  // Begin has just raised the serial, so it must be read after that call.
  return {std::make_shared<Impl::EntryWriter>(impl_, impl_->serial), Error()};
}

Error ZipWriter::Close() {
  if (impl_->closed) return Error::New("zip: writer closed twice");
  // Set before Finish, so that even after a failed Close no entry can be added and no second
  // directory written.
  impl_->closed = true;
  return impl_->Finish();
}

}  // namespace kelt::kelt_libs::util
