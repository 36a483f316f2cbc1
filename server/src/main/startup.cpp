#include "main/startup.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/env.h"
#include "core/log.h"
#include "main/config.h"

namespace quillmar::startup {

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` and its missing parents; gives the errno of the failure, or 0.
int make_dirs(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      int perr = make_dirs(parent.substr(0, slash));
      if (perr != 0) return perr;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  if (is_dir(path)) return 0;
  return err;
}

}  // namespace

Status create_data_dir(const std::string& dir) {
  if (dir.empty()) return ok_status();
  int err = make_dirs(dir);
  if (err != 0) return Error::os(err).context("creating " + dir);
  return ok_status();
}

Task<Status> async_main() {
  // 1. Logging comes first; nothing is logged before it.
  log::init();

  // 2. First configuration.
  config::Config cfg = config::read_config();

  // 3. Data directory.
  QM_CO_CHECK(create_data_dir(cfg.data_dir));

  // 7. Libraries named in the environment: all are parsed before any is written.
  auto entries = config::parse_library_list(env::get("QUILLMAR_LIBRARIES").value_or(""));
  if (!entries) co_return std::move(entries).error();
  if (entries->empty()) {
    log::info(log::MAIN, "no libraries set in QUILLMAR_LIBRARIES; add them in the web app");
  }

  co_return ok_status();
}

}  // namespace quillmar::startup
