// The results archive (the log directory zipped in memory) and its upload.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>

#include "glimmetcli/glimmetcli.h"
#include "glimmetcli/secrets.h"
#include "host/error.h"
#include "host/http_upload.h"
#include "host/log.h"
#include "host/memzip.h"
#include "host/signals.h"

namespace plindo::glimmet::glimmetcli {
namespace {

const plindo::log::Logger& logger() {
  static const plindo::log::Logger l = plindo::log::getLogger("plindo.glimmet.glimmetcli");
  return l;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Top-down like a directory walker: a directory's files in listing order,
// then each subdirectory in listing order. Links to directories are not
// followed; a directory that cannot be listed is passed over. Names are
// passed on as the bytes they are.
void walk(const std::string& dir, const std::string& rel,
          const std::function<void(const std::string&, const std::string&)>& on_file) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> files;
  std::vector<std::string> subdirs;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = join_path(dir, name);
    bool is_dir = false;
    bool walk_into = false;
    if (e->d_type == DT_DIR) {
      is_dir = walk_into = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        is_dir = true;
        struct stat lst {};
        walk_into = lstat(full.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode);
      }
    }
    if (!is_dir)
      files.push_back(name);
    else if (walk_into)
      subdirs.push_back(name);
  }
  closedir(d);
  for (const auto& f : files) on_file(join_path(dir, f), rel.empty() ? f : rel + "/" + f);
  for (const auto& s : subdirs) walk(join_path(dir, s), rel.empty() ? s : rel + "/" + s, on_file);
}

// Python's AttributeError for a setting that was never given.
Node required_setting(const GlimmetMain& m, const std::string& name) {
  Node v = m.attr(name);
  if (v.is_null())
    throw plindo::AttributeError(fmt::format("'GlimmetMain' object has no attribute '{}'", name));
  return v;
}

}  // namespace

std::optional<std::string> GlimmetMain::get_results_zipfile_content() {
  if (no_logdir.truthy() || !logdir.truthy()) return std::nullopt;
  // What the run's log holds so far belongs in the archive.
  plindo::log::flush_all();
  plindo::utils::memzip::MemoryZip zip;
  // Only regular files: add_file passes over FIFOs, sockets and devices.
  walk(logdir.str(), "",
       [&](const std::string& path, const std::string& entry) { zip.add_file(path, entry); });
  return zip.close();
}

void GlimmetMain::upload_results_to_s3_if_required() {
  // The log directory is zipped first and in every case, so a file in it that
  // cannot be read fails this stage also without a token. The archive holds
  // the whole directory in memory, so it lives only as long as this call:
  // without a token it is dropped at once.
  std::optional<std::string> archive = get_results_zipfile_content();
  Node token = attr("result_postback_token");
  if (token.is_null()) return;
  // A header value cannot hold a line break, so CR and LF are dropped as
  // well as double quotes; that is the form the peer sees and may echo.
  std::string authorization;
  for (char c : token.str())
    if (c != '"' && c != '\r' && c != '\n') authorization += c;
  register_secret(authorization);

  for (int attempt = 1; attempt <= S3_UPLOAD_MAX_CONSECUTIVE_RETRIES; ++attempt) {
    try {
      Node data = Node::map();
      data["result_id"] = required_setting(*this, "result_id");
      data["related_id"] = required_setting(*this, "related_id");
      data["time_stamp"] = std::to_string(static_cast<long long>(std::time(nullptr)));
      logger().debug("Attempting upload for S3 result {} ...", attr("result_id").str());
      logger().debug("data = {}", mask_secrets(data.repr()));
      std::string url = required_setting(*this, "result_postback_url").str();
      plindo::utils::http::Fields fields;
      for (const auto& [k, v] : data.map_items()) fields.emplace_back(k, v.str());
      plindo::utils::http::FilePart file{"archive", archive.value_or(""), "results.zip", "application/zip"};
      auto response = plindo::utils::http::post_multipart(
          url, fields, file, {{"Authorization", authorization}}, S3_UPLOAD_TIMEOUT_SEC);
      if (response.ok) {
        logger().info("S3 upload succeeded for result {}.", attr("result_id").str());
        return;
      }
      logger().warning("S3 upload attempt {} : non-OK response {} : {}", attempt, response.status_code,
                       mask_secrets(response.text));
    } catch (const std::exception& e) {
      logger().warning("S3 upload attempt #{} failed : {}.", attempt, mask_secrets(e.what()));
    }
    plindo::signals::sleep(S3_UPLOAD_POST_FAILED_WAIT_SEC);
  }
  throw plindo::Error("S3 results upload failed.");
}

}  // namespace plindo::glimmet::glimmetcli
