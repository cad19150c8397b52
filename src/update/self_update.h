// The program's own update: the in-place update of the executable and its
// companion files, and the start of the release's installer.
//
// What the user can rely on:
// - Everything comes over https; a file whose manifest entry gives a SHA-256 is checked while
//   it streams, and a mismatch refuses before any rename or start.
// - The new executable is swapped in by one rename of a complete, checked file (an ELF
//   executable of this machine, with the old file's mode); the file it replaces is kept in
//   old_versions/<running version>/ first. The running process goes on with its old code.
// - One update or installer run at a time in the process; a second call fails at once.
// - Once the executable was replaced, a further update refuses until the program restarted,
//   so the kept copy of the running version is never overwritten by the newer file.
// - Companion files land only inside the program folder under a sanitised name; a failure of
//   one is logged and never fails the update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/config.h"
#include "i18n/error.h"
#include "platform/program.h"
#include "update/release.h"

namespace vk::update {

namespace fs = std::filesystem;

// The executable's file name in a release and in the program folder.
inline constexpr std::string_view kExecutableName = "velmora-korrivane";
// The installer's file name in its private temporary folder.
inline constexpr std::string_view kInstallerName = "velmora-korrivane-installer";

// Each "/", ":" and "\" becomes "_", then every leading "." goes.
std::string sanitize_file_name(std::string_view name);
// The name followed by ".update".
std::string update_file_name(std::string_view name);

// Whether the executable lies where the user cannot update it in place: under /usr/ or /opt/
// (as given or resolved), or in a folder the user cannot write to.
bool is_in_program_files(const fs::path& executable);

// What one update needs to know about the program and where it gets releases.
struct UpdateEnv {
  ApiClient client;
  std::string manifest_root;  // the update host's root address
  bool pre_release = false;   // the channel
  std::string running_version;
  std::string running_commit;
  fs::path executable;  // as the system reports it
  // The file the running process was started from; when the executable path names another
  // file, an update was already installed and the program must restart first.
  std::optional<platform::FileIdentity> running_image;
};

// Replaces the executable with the release's and updates the companion files; gives the
// release's version. Fails with "backend.error.updateProgramFiles", "backend.error.appFolder",
// "backend.error.updateRunning", "backend.error.restartFirst", the manifest's failures,
// "backend.error.noBinary" {name}, "backend.error.httpsOnly" {url}, a download failure,
// "backend.error.checksum", "backend.error.notExecutable" {name} or a file-system failure.
Result<std::string> update_app(const UpdateEnv& env);

// Downloads the release's installer into a private temporary folder, makes it executable and
// starts it without arguments; gives the release's version. The caller then ends the program.
// Fails with "backend.error.updateRunning", the manifest's failures,
// "backend.error.noInstaller", "backend.error.httpsOnly", a download failure or a
// file-system failure (the installer could not be started); the program goes on.
Result<std::string> run_installer(const UpdateEnv& env);

}  // namespace vk::update
