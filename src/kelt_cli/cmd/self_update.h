// update --self and update --engine: the newer tool or engine package is looked up in the
// catalogue (or on the package sites when a distro is configured), its Linux x86-64 archive
// is downloaded and checked against its required signature text, unpacked, and put in place
// so that any failure leaves the previous version working.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_core/metadata/package.h"
#include "kelt_libs/util/system.h"

namespace kelt::kelt_cli::cmd {

// The tool's own package id in the catalogue.
inline constexpr const char* kKeltCliPackageId = "kelt-cli";

// Makes a second link to a file.
Error hardLink(const std::string& from, const std::string& to);
using HardLinkFn = std::function<Error(const std::string& from, const std::string& to)>;
// The replacement of the executable at `target`: the content is written to ".<name>.new"
// beside it, the target gets the name ".<name>.old" (a second link made by `makeLink`, else a
// rename), the new file is renamed to the target's name; when that fails the old program is
// back under its own name.
// `check`, when given, is tried on the written ".<name>.new" before any rename; its error
// ends the update with the new file removed.
using StagedCheckFn = std::function<Error(const std::string& staged)>;
Error applyUpdateTo(kelt_libs::util::SystemAPI& sys, const std::string& target,
                    kelt_libs::util::Reader& content, const HardLinkFn& makeLink = hardLink,
                    const StagedCheckFn& check = nullptr);
// Replaces the running executable with what `content` reads.
Error applyUpdate(kelt_libs::util::SystemAPI& sys, kelt_libs::util::Reader& content,
                  const StagedCheckFn& check = nullptr);

// Whether `program` can take the place of this one: a non-empty ELF executable for this
// machine that answers --version, away from the user's home and the network and within
// `timeout` (the context's newProgramTimeout), with a text naming `version`. The error says
// what is wrong.
Error checkNewProgram(const std::string& program, const std::string& version,
                      std::chrono::milliseconds timeout);

// The steps of the two updates; `forced` is update's --force-update.
std::pair<std::string, Error> keltSelfUpdate(const Context& ctx, const std::string& forced);
// `name` empty: every installed external engine (--force-update then applies to none).
std::pair<std::string, Error> engineUpdate(const Context& ctx, const std::string& name,
                                           const std::string& forced);
// The package to install instead of `current`: with `forced`, the first of that exact
// version text; otherwise the newest above `current` (the earliest of equal versions).
std::pair<std::optional<kelt_core::metadata::Package>, Error> findUpdatePkg(
    const Context& ctx, const std::string& id, const std::string& current,
    const std::string& forced);
// The temporary folder holding the unpacked archive of the tool's package.
std::pair<std::string, Error> installKelt(const Context& ctx,
                                          const kelt_core::metadata::Package& pkg);
// The package's Linux x86-64 archive with an absolute URL.
std::pair<kelt_core::metadata::Archive, Error> getArchive(const Context& ctx,
                                                          const kelt_core::metadata::Package& pkg);
// The file name an archive URL downloads to: the last element of its path, never "", "."
// or "..".
std::pair<std::string, Error> archiveFileName(const std::string& archiveUrl);

// Makes the update command's --self and --engine work.
void registerSelfUpdate(Context& ctx);

}  // namespace kelt::kelt_cli::cmd
