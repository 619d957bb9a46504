// Recipe and lock files: one TOML format, one reader, one writer of our own fixed layouts (the
// files, and the recipe export of the web installer).
#include "kelt_core/commands/internal/recipe_file.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/path.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/commands/internal/toml_text.h"
#include "kelt_core/commands/recipe.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace {

// A settings value as text: strings, booleans, integers and floats; none for anything else.
std::optional<std::string> settingText(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return FormatFloatV(f->get());
  // Arrays, tables, dates and times end here, and settingsOf then leaves the entry out without an
  // error.
  return std::nullopt;
}

std::map<std::string, std::string> settingsOf(const toml::table& t) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : t)
    if (auto text = settingText(v)) out[std::string(k.str())] = *text;
  return out;
}

// The earliest place in the document where the node or anything inside it stands.
std::optional<std::pair<uint32_t, uint32_t>> firstPosition(const toml::node& n) {
  // Pairs compare by line first and by column second, so (3, 9) comes before (4, 1).
  std::optional<std::pair<uint32_t, uint32_t>> best;
  auto consider = [&](const toml::source_region& r) {
    if (r.begin.line == 0) return;
    std::pair<uint32_t, uint32_t> p{r.begin.line, r.begin.column};
    if (!best || p < *best) best = p;
  };
  consider(n.source());
  if (auto t = n.as_table()) {
    for (const auto& [k, v] : *t) {
      if (k.source().begin.line != 0) consider(k.source());
      if (auto p = firstPosition(v); p && (!best || *p < *best)) best = p;
    }
  } else if (auto a = n.as_array()) {
    for (const auto& v : *a)
      if (auto p = firstPosition(v); p && (!best || *p < *best)) best = p;
  }
  return best;
}

// A package's properties in a recipe, in the order the recipe writer puts them: a string or
// a flag each.
struct Property {
  // One of `text` and `flag` is set in a row and the other is nullptr. packageFromTable treats a
  // row without `text` as a flag, so a row with neither would go through a null member pointer.
  const char* key;
  std::string RecipePackage::*text;
  bool RecipePackage::*flag;
};
// The reader accepts these keys and no others, and propertyTexts writes from the same rows, so a
// property added here is both read and written. Moving a row changes the layout of saved recipe
// files, while the export sorts by key and stays the same.
constexpr Property kProperties[] = {
    {"version", &RecipePackage::Version, nullptr},
    {"user", &RecipePackage::User, nullptr},
    {"installer", &RecipePackage::InstallerType, nullptr},
    {"prerelease", nullptr, &RecipePackage::PreRelease},
    {"channel", &RecipePackage::Channel, nullptr},
    {"force", nullptr, &RecipePackage::Force},
    {"type", &RecipePackage::PackageType, nullptr},
    {"ref", &RecipePackage::Reference, nullptr},
    {"compatibleVersion", &RecipePackage::CompatibleVersion, nullptr},
    {"optional", nullptr, &RecipePackage::Optional},
};

const Property* propertyOf(const std::string& key) {
  for (const auto& prop : kProperties)
    if (key == prop.key) return &prop;
  return nullptr;
}

// A table without `version` gives an empty Version here, which ReadRecipeContent settles later.
// The first bad property ends the read; toml++ keeps tables sorted by key, so that is the first in
// key order, not in the document.
std::pair<RecipePackage, Error> packageFromTable(const std::string& id, const toml::table& t) {
  RecipePackage p;
  p.Id = id;
  for (const auto& [key, value] : t) {
    const std::string k(key.str());
    const Property* prop = propertyOf(k);
    if (prop == nullptr) return {{}, Errorf("dependency %q: unknown property: %q", id, k)};
    if (prop->text) {
      auto s = value.as_string();
      if (!s)
        return {{},
                Errorf("dependency %q: property %q must be a string, got %s", id, k,
                       TomlGoType(value))};
      p.*prop->text = s->get();
    } else {
      auto b = value.as_boolean();
      if (!b)
        return {{},
                Errorf("dependency %q: property %q must be a boolean, got %s", id, k,
                       TomlGoType(value))};
      p.*prop->flag = b->get();
    }
  }
  return {p, Error()};
}

// Three forms of a dependency are taken: the string "1.2" becomes one package of that version, a
// table one package with its properties, and an array one package per table in it. After an error
// `out` may hold packages of earlier items; ReadRecipeContent returns an empty Recipe then.
Error packagesOf(const std::string& id, const toml::node& value, std::vector<RecipePackage>& out) {
  if (auto s = value.as_string()) {
    RecipePackage p;
    p.Id = id;
    p.Version = s->get();
    out.push_back(std::move(p));
    return Error();
  }
  if (auto t = value.as_table()) {
    auto [p, err] = packageFromTable(id, *t);
    if (err) return err;
    out.push_back(std::move(p));
    return Error();
  }
  if (auto a = value.as_array()) {
    for (const auto& item : *a) {
      auto t = item.as_table();
      // Items that are not tables are passed over, so an array of plain strings adds no package
      // and raises no error at this point.
      if (!t) continue;
      auto [p, err] = packageFromTable(id, *t);
      if (err) return err;
      out.push_back(std::move(p));
    }
    return Error();
  }
  return Errorf("recipe, dependency %s: unknown type: %s", id, TomlGoType(value));
}

// The set properties of a package as "key = value", in the writer's order or in key order.
std::vector<std::string> propertyTexts(const RecipePackage& p, bool keyOrder) {
  std::vector<const Property*> props;
  for (const auto& prop : kProperties) props.push_back(&prop);
  if (keyOrder)
    std::sort(props.begin(), props.end(), [](const Property* a, const Property* b) {
      // Compared as text, since `<` on the two `const char*` would compare addresses. In this
      // order "compatibleVersion" comes before "force", and "version" comes last.
      return std::string_view(a->key) < std::string_view(b->key);
    });
  std::vector<std::string> out;
  for (const Property* prop : props) {
    // Empty texts and false flags are left out, so a package with nothing but an id yields no
    // properties, and inlineTable makes "{}" of it when the pad is empty.
    if (prop->text && !(p.*prop->text).empty())
      out.push_back(std::string(prop->key) + " = " + TomlString(p.*prop->text));
    if (prop->flag && p.*prop->flag) out.push_back(std::string(prop->key) + " = true");
  }
  return out;
}

// `p` as an inline table; `pad` is what stands inside its braces around the properties.
std::string inlineTable(const RecipePackage& p, bool keyOrder, const char* pad) {
  std::vector<std::string> props = propertyTexts(p, keyOrder);
  std::string out = std::string("{") + pad;
  for (size_t i = 0; i < props.size(); ++i) out += (i ? ", " : "") + props[i];
  return out + pad + "}";
}

}  // namespace

std::string recipeText(const Recipe& r) {
  std::string out;
  // This key must come before the first table header, since TOML counts a key after a header as
  // part of that table.
  if (!r.Version.empty()) out += "version = " + TomlString(r.Version) + "\n\n";
  if (!r.Packages.empty()) {
    out += "[dependency]\n";
    // `order` keeps the ids as they first appear, which walking the sorted map would lose.
    // Packages b, a, b give the block for b with two entries, then the one for a.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const RecipePackage*>> byId;
    for (const auto& p : r.Packages) {
      if (!byId.count(p.Id)) order.push_back(p.Id);
      byId[p.Id].push_back(&p);
    }
    for (const auto& id : order) {
      const auto& pkgs = byId[id];
      if (pkgs.size() == 1) {
        out += "  " + TomlKey(id) + " = [" + inlineTable(*pkgs[0], false, "") + "]\n";
      } else {
        out += "  " + TomlKey(id) + " = [\n";
        for (const auto* p : pkgs) out += "    " + inlineTable(*p, false, "") + ",\n";
        out += "  ]\n";
      }
    }
    out += "\n";
  }
  if (!r.ConanRepos.empty() || !r.ArchiveRepos.empty()) {
    out += "[engine]\n";
    for (const auto& [name, list] :
         {std::pair<const char*, const std::vector<std::string>*>{"conan-repos", &r.ConanRepos},
          {"archive-repos", &r.ArchiveRepos}}) {
      if (list->empty()) continue;
      out += std::string("  ") + name + " = [\n";
      for (const auto& repo : *list) out += "    " + TomlString(repo) + ",\n";
      out += "  ]\n";
    }
    out += "\n";
  }
  if (!r.EngineSettings.empty()) {
    std::map<std::string, std::map<std::string, std::string>> byEngine;
    for (const auto& [name, value] : r.EngineSettings) {
      // Splits at the first dot, the reverse of how ReadRecipeContent joins the names: "conan.a.b"
      // becomes setting "a.b" of engine "conan". A name without a dot, or starting with one, names
      // no engine and is left out.
      size_t dot = name.find('.');
      if (dot == std::string::npos || dot == 0) continue;
      byEngine[name.substr(0, dot)][name.substr(dot + 1)] = value;
    }
    for (const auto& [engine, settings] : byEngine) {
      out += "[" + TomlKey(engine) + ".settings]\n";
      for (const auto& [k, v] : settings) out += "  " + TomlKey(k) + " = " + TomlString(v) + "\n";
      out += "\n";
    }
  }
  if (!r.Settings.empty()) {
    out += "[settings]\n";
    for (const auto& [k, v] : r.Settings) out += "  " + TomlKey(k) + " = " + TomlString(v) + "\n";
    out += "\n";
  }
  return out;
}

std::string RecipeExportText(const std::vector<RecipePackage>& packages) {
  std::map<std::string, std::vector<const RecipePackage*>> byId;
  for (const auto& p : packages) byId[p.Id].push_back(&p);
  std::string out = "\n[dependency]\n";
  for (const auto& [id, list] : byId) {
    out += "  " + TomlKey(id) + " = [";
    for (size_t i = 0; i < list.size(); ++i)
      out += (i ? ", " : "") + inlineTable(*list[i], true, " ");
    out += "]\n";
  }
  return out;
}

// Parses first, then picks out the known sections, and checks and completes the packages at the
// end. On failure the returned Recipe is empty, so a caller does not see a half-read one.
std::pair<Recipe, Error> Core::ReadRecipeContent(const std::string& content) {
  toml::table root;
  // toml::parse reports bad input by throwing, and the handlers turn that into an Error.
  // parse_error derives from std::exception, so its handler has to stand first to keep line and
  // column in the message.
  try {
    root = toml::parse(content);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return {{},
            Errorf("failed to decode recipe from bytes: %w",
                   Error::New(Sprintf("toml: line %d (column %d): %s", static_cast<int>(b.line),
                                      static_cast<int>(b.column), std::string(e.description()))))};
  } catch (const std::exception& e) {
    return {{}, Errorf("failed to decode recipe from bytes: %w", Error::New(e.what()))};
  }

  Recipe r;
  if (auto v = root["version"].as_string()) r.Version = v->get();
  if (auto engine = root["engine"].as_table()) {
    auto strings = [](const toml::node* n) {
      std::vector<std::string> out;
      if (n == nullptr) return out;
      if (auto a = n->as_array())
        for (const auto& item : *a)
          if (auto s = item.as_string()) out.push_back(s->get());
      return out;
    };
    r.ConanRepos = strings(engine->get("conan-repos"));
    r.ArchiveRepos = strings(engine->get("archive-repos"));
  }
  if (auto deps = root["dependency"].as_table()) {
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> placed;
    std::vector<std::string> unplaced;
    for (const auto& [key, value] : *deps) {
      auto pos = firstPosition(value);
      if (key.source().begin.line != 0) {
        std::pair<uint32_t, uint32_t> kp{key.source().begin.line, key.source().begin.column};
        if (!pos || kp < *pos) pos = kp;
      }
      if (pos)
        placed.push_back({*pos, std::string(key.str())});
      else
        unplaced.push_back(std::string(key.str()));
    }
    // Ids at equal positions stay in key order because the sort is stable. Ids without a position
    // follow after the sorted ones.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ids;
    for (auto& [pos, id] : placed) ids.push_back(std::move(id));
    for (auto& id : unplaced) ids.push_back(std::move(id));
    for (const auto& id : ids)
      if (Error e = packagesOf(id, *deps->get(id), r.Packages)) return {{}, e};
  }
  if (auto s = root["settings"].as_table()) r.Settings = settingsOf(*s);
  // Looks for tables with a "settings" table inside: `build = "x"` under `[conan.settings]` is
  // stored as "conan.build", which recipeText splits again. The plain "[settings]" table was read
  // above and is skipped.
  for (const auto& [key, value] : root) {
    if (key.str() == "settings") continue;
    auto t = value.as_table();
    if (!t) continue;
    auto nested = t->get("settings");
    if (nested == nullptr || !nested->is_table()) continue;
    for (const auto& [k, v] : settingsOf(*nested->as_table()))
      r.EngineSettings[std::string(key.str()) + "." + k] = v;
  }
  if (r.Packages.empty()) return {{}, Error::New("Recipe: no dependencies are defined")};

  // Problems are collected over the whole list, so one run names every bad version instead of the
  // first. Each version is checked as written, before an empty one is replaced.
  std::string problems;
  for (auto& p : r.Packages) {
    if (Error e = metadata::ValidateVersionAgainstKeltSpec(p.Version))
      problems += Sprintf("package %q: %s", p.Id, e.Message()) + "\n";
    // A package with neither version nor reference gets "~". One with just a reference keeps its
    // Version empty and, if it names no installer, falls to "conan".
    if (p.Version.empty() && p.Reference.empty()) p.Version = "~";
    if (!p.Reference.empty() && p.InstallerType.empty()) p.InstallerType = "conan";
  }
  if (!problems.empty()) return {{}, Errorf("recipe is not valid:\n%s", problems)};
  return {r, Error()};
}

std::pair<Recipe, Error> Core::ReadRecipeFile(const std::string& file) {
  if (system->OSIsNotExist(file)) return {{}, Errorf("File not found: %s", file)};
  // Recipes and lock files come with projects: a regular file of bounded size only.
  auto [data, err] = fs::ReadRegularFile(file);
  if (err) return {{}, err};
  return ReadRecipeContent(data);
}

Error Core::SaveRecipeFile(const std::string& file, const Recipe& recipe) {
  // Written beside the target and renamed over it, so a failed or killed write never leaves
  // a half-written recipe; the copy's name is unique to this writer.
  static std::atomic<unsigned> counter{0};
  const std::string copy =
      Sprintf("%s.%d.%d.tmp", file, static_cast<int>(::getpid()), static_cast<int>(counter++));
  AtomicFile out(file, copy);
  if (Error e = out.Create()) return Errorf("Error while creating lock file %s: %w", file, e);
  // Each step runs just when the ones before it succeeded, and the first error is kept. Close
  // comes before Rename so that an error it reports still stops the copy from replacing the
  // target.
  Error werr = out.Write(recipeText(recipe));
  if (!werr) werr = out.Close();
  if (!werr) werr = out.Rename();
  if (werr) return Errorf("SaveToFileToml: failed to write recipe file %q: %w", file, werr);
  return Error();
}

std::tuple<pkgsByEngineMap, Recipe, Error> readRecipeToMap(Core& c, const std::string& file,
                                                           const std::vector<Package>& manifest,
                                                           bool skipMissingOptional) {
  auto [recipe, err] = c.ReadRecipeFile(file);
  if (err) return {{}, {}, err};
  pkgsByEngineMap groups;
  for (auto& own : recipe.Packages) {
    // `own` is the entry in the returned recipe and `p` the copy for the groups. An engine found
    // in the manifest goes into both, but the package type and compatible version found below go
    // into `p` alone, so the returned recipe does not show them.
    RecipePackage p = own;
    if (p.InstallerType.empty()) {
      auto [engine, eerr] = metadata::SearchManifestEngine(manifest, p.Id, p.Version);
      if (eerr) {
        // A skipped package is in no group but stays in the returned recipe with an empty
        // InstallerType. Unless both conditions hold, the missing package fails the whole read.
        if (p.Optional && skipMissingOptional) {
          std::string line = Sprintf("Warning: file: %s, optional package %s not found in manifest",
                                     file, p.IdVersion());
          if (c.progressInfo())
            c.progressInfo()->ReportProgess(line);
          else
            metadata::color::WriteStdout(line + "\n");
          continue;
        }
        return {{},
                {},
                Errorf("File: %s, unknown package type for: %s; %w", file, p.IdVersion(), eerr)};
      }
      own.InstallerType = engine;
      p.InstallerType = engine;
    }
    if (!isValidEngineName(p.InstallerType))
      return {
          {},
          {},
          Errorf("File: %s, invalid installer %q for: %s", file, p.InstallerType, p.IdVersion())};
    // A failed lookup is no error here: the package goes on with an empty type. A type given in
    // the recipe skips the lookup, and CompatibleVersion then stays as the recipe has it.
    if (p.PackageType.empty()) {
      auto [found, ferr] = metadata::SearchManifestClosestPackage(manifest, p.Id, p.Version, true);
      if (!ferr) {
        p.PackageType = found.PackageType;
        p.CompatibleVersion = found.CompatibleVersion;
      }
    }
    groups[p.InstallerType].push_back(std::move(p));
  }
  return {groups, recipe, Error()};
}

}  // namespace kelt::kelt_core::commands
