#include "update/self_update.h"

#include <mutex>
#include <set>
#include <system_error>

#include "api/requests.h"
#include "i18n/message.h"
#include "logging/log.h"
#include "platform/fs.h"

namespace vk::update {

namespace {

// One update or installer run at a time in the process.
std::mutex g_update_mutex;

AppError update_running() {
  return AppError::of_key("backend.error.updateRunning");
}

bool under(const std::string& path, std::string_view prefix) {
  return path.compare(0, prefix.size(), prefix) == 0;
}

bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A client whose requests go to https addresses only, redirects included.
ApiClient secure_client(const UpdateEnv& env) {
  ApiClient c = env.client;
  c.https_only = true;
  return c;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The local name of a companion entry, or why the entry is refused.
Result<std::string> companion_name(const ReleaseFile& entry) {
  std::string local = sanitize_file_name(entry.name);
  if (local.empty() || has_control_char(local) || local == kExecutableName ||
      local == update_file_name(kExecutableName) || local == "old_versions")
    return AppError::of(Message("backend.error.badFileName").text("name", entry.name));
  return local;
}

// Keeps a copy of `from` as `to`: written to a part file beside `to` (never
// through a link) and renamed over it, so a link planted at `to` is replaced,
// never followed, and `to` holds the old or the new copy whole.
Status keep_copy(const fs::path& from, const fs::path& to, unsigned mode) {
  auto part = VK_TRY(platform::PartFile::create(to, mode));
  Status appended;
  VK_CHECK(platform::read_chunks(from, 1 << 20, [&](std::string_view bytes) {
    if (appended) appended = part.append(bytes);
  }));
  VK_CHECK(std::move(appended));
  return part.commit();
}

// A real folder at `folder` and above it up to `base`: a link in its place
// (which could lead outside the program folder) is replaced by a folder; the
// place it pointed to stays as it was.
Status make_real_folders(const fs::path& base, const fs::path& folder) {
  fs::path p = base;
  for (const auto& part : folder.lexically_relative(base)) {
    p /= part;
    const platform::EntryKind kind = VK_TRY(platform::entry_kind(p, false));
    if (kind == platform::EntryKind::Link || kind == platform::EntryKind::Other ||
        kind == platform::EntryKind::File)
      VK_CHECK(platform::set_aside_broken(p));
    std::error_code ec;
    fs::create_directory(p, ec);
    if (ec) return AppError::io_path(ec.value(), p);
  }
  return {};
}

// One companion file. The file it replaces is kept in the version folder, once
// per update: a name met again (listed twice, or sanitised alike) is only
// downloaded again, so the kept copy of the user's previous file stays.
Status process_companion(const ApiClient& client, const ReleaseFile& entry,
                         const fs::path& program_folder, const fs::path& version_folder,
                         std::set<std::string>& seen) {
  const std::string local = VK_TRY(companion_name(entry));
  if (!is_https(entry.path)) return https_only_error(entry.path);
  const fs::path target = program_folder / local;
  const bool first = seen.insert(local).second;
  const platform::EntryKind there = platform::entry_kind_or_none(target, false);
  if (first && (there == platform::EntryKind::File ||
                (there == platform::EntryKind::Link &&
                 platform::entry_kind_or_none(target, true) == platform::EntryKind::File)))
    VK_CHECK(keep_copy(target, version_folder / local, 0644));
  return download_to_file(client, entry.path, target, entry.sha256);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == ':' || c == '\\') c = '_';
  std::size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out;
}

std::string update_file_name(std::string_view name) {
  return std::string(name) + ".update";
}

bool is_in_program_files(const fs::path& executable) {
  if (executable.empty()) return false;
  std::error_code ec;
  fs::path resolved = fs::canonical(executable, ec);
  if (ec) resolved = executable;
  for (const fs::path* p : {&executable, static_cast<const fs::path*>(&resolved)}) {
    const std::string text = p->string();
    if (under(text, "/usr/") || under(text, "/opt/")) return true;
  }
  return !platform::folder_writable(resolved.parent_path());
}

Result<std::string> update_app(const UpdateEnv& env) {
  std::unique_lock guard(g_update_mutex, std::try_to_lock);
  if (!guard.owns_lock()) return update_running();

  if (is_in_program_files(env.executable))
    return AppError::of_key("backend.error.updateProgramFiles");
  if (env.executable.empty()) return AppError::io("the path of the running program is unknown");
  std::error_code ec;
  fs::path executable = fs::canonical(env.executable, ec);
  if (ec) executable = env.executable;
  if (!executable.has_parent_path() || executable.parent_path() == executable)
    return AppError::of_key("backend.error.appFolder");
  const fs::path program_folder = executable.parent_path();

  // After a replacement the path names the new file while this process still runs the old
  // one: a second update would keep the new file as the copy of the running version.
  if (env.running_image) {
    auto now = platform::file_identity(executable);
    if (!now || *now != *env.running_image) return AppError::of_key("backend.error.restartFirst");
  }

  const ApiClient client = secure_client(env);
  const Release release =
      VK_TRY(fetch_release_manifest(client, env.manifest_root, env.pre_release));

  const ReleaseFile* binary = nullptr;
  for (const auto& f : release.files) {
    if (f.name == kExecutableName) {
      binary = &f;
      break;
    }
  }
  if (!binary)
    return AppError::of(
        with_text(Message("backend.error.noBinary"), "name", std::string(kExecutableName)));
  if (!is_https(binary->path)) return https_only_error(binary->path);

  // The new executable is downloaded and checked before anything of the program folder
  // changes, so a refused file leaves the folder as it was.
  const fs::path update_file = program_folder / update_file_name(kExecutableName);
  VK_CHECK(download_to_file(client, binary->path, update_file, binary->sha256));
  auto native = platform::is_native_executable(update_file);
  if (!native || !*native) {
    remove_quietly(update_file);
    if (!native) return std::move(native).error();
    return AppError::of(Message("backend.error.notExecutable").text("name", binary->name));
  }

  const fs::path version_folder =
      program_folder / "old_versions" / sanitize_file_name(env.running_version);
  // Made only now: a refused download leaves no new folder behind.
  if (Status made = make_real_folders(program_folder, version_folder); !made) {
    remove_quietly(update_file);
    return std::move(made).error();
  }
  Status kept = keep_copy(executable, version_folder / kExecutableName, 0755);
  Status replaced = !kept ? std::move(kept) : platform::replace_executable(update_file, executable);
  remove_quietly(update_file);
  VK_CHECK(std::move(replaced));
  log::info(kTarget, "Replaced binary with version {}", release.version);

  std::set<std::string> seen;
  for (const auto& entry : release.files) {
    if (entry.name == kExecutableName) continue;
    Status done = process_companion(client, entry, program_folder, version_folder, seen);
    if (!done)
      log::error(kTarget, "Could not process {}: {}", entry.name, error_text(done.error()));
  }
  return release.version;
}

Result<std::string> run_installer(const UpdateEnv& env) {
  std::unique_lock guard(g_update_mutex, std::try_to_lock);
  if (!guard.owns_lock()) return update_running();

  const ApiClient client = secure_client(env);
  const Release release =
      VK_TRY(fetch_release_manifest(client, env.manifest_root, env.pre_release));
  if (!release.installer || release.installer->empty())
    return AppError::of_key("backend.error.noInstaller");
  if (!is_https(*release.installer)) return https_only_error(*release.installer);

  const fs::path folder = VK_TRY(platform::make_private_temp_dir("velmora-korrivane-installer-"));
  const fs::path installer = folder / kInstallerName;
  Status downloaded =
      download_to_file(client, *release.installer, installer, release.installer_sha256);
  if (!downloaded) {
    remove_quietly(folder);  // empty: a failed download leaves no part file
    return std::move(downloaded).error();
  }
  VK_CHECK(platform::make_owner_executable(installer));
  VK_CHECK(platform::spawn_detached(installer));
  log::info(kTarget, "Started the installer of version {}", release.version);
  return release.version;
}

}  // namespace vk::update
