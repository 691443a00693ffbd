#include "service/files/file_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>

#include "json/writer.hpp"
#include "service/sqlite/database.hpp"
#include "util/format.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace tessaly {
namespace {

constexpr std::string_view kTempSuffix = ".tessaly.tmp";
// How long a save waits for the changes running on its file to finish.
constexpr auto kSaveWait = std::chrono::seconds(60);
constexpr int kMaxSymlinks = 40;  // as the kernel's own limit

// "op path: no such file or directory", the way an OS error reads in our logs.
Error osError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(ErrorKind::Internal, format("%s %s: %s", op, path, text));
}

Error traversal(std::string_view detail) {
  return Error(ErrorKind::PathTraversal, std::string(kErrPathTraversal) + ": " + std::string(detail));
}

std::vector<std::string_view> splitSlash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? joined : cleanPath(joined);
}

bool withinDir(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.starts_with('/');
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The absolute path with every existing symbolic link followed, like
// realpath(3), except that a missing tail is kept as written instead of
// failing: a file about to be created resolves through its deepest existing
// ancestor. A dangling link is followed too, since opening with "create"
// would create its target.
Result<std::string> resolveSymlinks(std::string_view path) {
  std::string input(path);
  if (!input.starts_with('/')) {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return std::unexpected(osError("getwd", "", errno));
    input = std::string(cwd) + "/" + input;
    std::free(cwd);
  }
  std::deque<std::string> pending;
  for (auto part : splitSlash(input)) {
    if (!part.empty()) pending.emplace_back(part);
  }
  std::string resolved;  // "" stands for "/"
  bool missing = false;  // a component did not exist: the rest is lexical
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      size_t slash = resolved.rfind('/');
      resolved.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (missing) {  // appending in place keeps a long path linear
      resolved += '/';
      resolved += part;
      continue;
    }
    std::string candidate = resolved + "/" + part;
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(osError("lstat", candidate, errno));
      missing = true;
      resolved = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++links > kMaxSymlinks) return std::unexpected(osError("readlink", candidate, ELOOP));
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(osError("readlink", candidate, errno));
    target.resize(static_cast<size_t>(n));
    if (target.starts_with('/')) resolved.clear();
    auto parts = splitSlash(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) pending.emplace_front(*it);
    }
  }
  return resolved.empty() ? std::string("/") : resolved;
}

// The textual checks of ValidatePath passed for `dir` (the user's directory
// under one root); now the same containment with links resolved on both
// sides, so a platform that mounts home folders through links still works.
Status checkResolved(const std::string& path, const std::string& dir) {
  auto realPath = resolveSymlinks(path);
  if (!realPath) return std::unexpected(traversal("cannot resolve " + path + ": " + realPath.error().message()));
  auto realDir = resolveSymlinks(dir);
  if (!realDir) return std::unexpected(traversal("cannot resolve " + dir + ": " + realDir.error().message()));
  if (!withinDir(*realPath, *realDir)) return std::unexpected(traversal(path + " leads outside the user's directory"));
  return {};
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(osError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = mkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(osError("mkdir", dir, errno));
  return {};
}

// The engine's complaint about VACUUM INTO, as an error of the right kind.
Error vacuumError(const Error& cause) {
  std::string lower = cause.message();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("readonly") != std::string::npos) return Error(ErrorKind::ReadOnly, kErrReadOnly);
  if (lower.find("virtual table") != std::string::npos || lower.find("cannot vacuum") != std::string::npos ||
      lower.find("shadow") != std::string::npos) {
    return Error(ErrorKind::SaveUnsupported, std::string(kErrSaveUnsupported) + ": " + cause.message());
  }
  return cause.wrap("vacuum into");
}

// Unicode simple lower-casing of UTF-8 text (invalid bytes become U+FFFD),
// for the listing's sort key. Uses the C.UTF-8 tables when the system has
// them, else lower-cases ASCII only.
std::string lowerName(std::string_view name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    Utf8Char c = decodeUtf8(name.substr(i));
    if (c.length == 0) {
      appendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (c.codePoint < 0x80) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c.codePoint)));
    } else {
      appendUtf8(out, utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c.codePoint), utf8)) : c.codePoint);
    }
    i += c.length;
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (auto part : splitSlash(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// The temporary files of a save or an upload: never the user's, gone when
// the work ends, left behind only by a process that died in the middle.
bool isLeftover(std::string_view name) {
  return name.ends_with(kTempSuffix) || (name.starts_with('.') && name.find(".tessaly-") != std::string_view::npos);
}

// ---- FileManager ----

FileManager::FileManager(std::string dataDir, const Platform& platform)
    : dataDir_(dataDir.empty() ? "./data" : std::move(dataDir)) {
  // The root is kept cleaned: the textual root test compares it with cleaned
  // paths, so "./data" or a trailing slash would otherwise refuse everything.
  rootDir_ = cleanPath(platform.present() ? platform.homesDir() : dataDir_);
  validRoots_.push_back(rootDir_);
  std::string documents = cleanPath(platform.documentsDir());
  if (documents != rootDir_) validRoots_.push_back(documents);
}

FileManager::~FileManager() = default;

std::string FileManager::userDir(std::string_view userID) const { return joinPath({rootDir_, userID}); }

std::string FileManager::ResolvePath(std::string_view requested, std::string_view userID) const {
  if (requested.starts_with('/')) requested.remove_prefix(1);
  auto segments = splitSlash(requested);
  std::string_view remainder = requested;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] != userID) continue;
    if (i + 1 < segments.size()) {
      // segments are views into `requested`: the remainder starts right after the ID's slash.
      remainder = requested.substr(static_cast<size_t>(segments[i + 1].data() - requested.data()));
    }
    break;
  }
  return joinPath({rootDir_, userID, remainder});
}

// A path no file system accepts, refused before it costs anything.
Status checkPathShape(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(ErrorKind::InvalidInput, "path contains a NUL byte");
  if (path.size() > PATH_MAX)
    return fail(ErrorKind::InvalidInput, "path is longer than " + std::to_string(PATH_MAX) + " bytes");
  for (auto name : splitSlash(path)) {
    if (name.size() > NAME_MAX) {
      return fail(ErrorKind::InvalidInput, "a name in the path is longer than " + std::to_string(NAME_MAX) + " bytes");
    }
  }
  return {};
}

Status FileManager::ValidatePath(std::string_view path, std::string_view userID) const {
  if (auto shaped = checkPathShape(path); !shaped) return shaped;
  std::string cleaned = cleanPath(path);
  std::string segment = "/" + std::string(userID);
  // An ID holding "/" would make one user's directory a subdirectory of
  // another's; one starting with "." could name the server's state folder.
  bool usableID = !userID.empty() && !userID.starts_with('.') && userID.find('/') == std::string_view::npos &&
                  userID.find('\0') == std::string_view::npos;
  if (!usableID || (cleaned.find(segment + "/") == std::string::npos && !cleaned.ends_with(segment))) {
    return std::unexpected(traversal("path does not contain user ID segment"));
  }
  for (const auto& root : validRoots_) {
    std::string dir = root == "/" ? segment : root + segment;
    if (cleaned == dir || cleaned.starts_with(dir + "/")) return checkResolved(std::string(path), dir);
  }
  return std::unexpected(traversal(cleaned + " is outside valid roots"));
}

bool FileManager::ContainsRealPath(std::string_view realPath, std::string_view userID) const {
  if (userID.empty() || userID.starts_with('.') || userID.find('/') != std::string_view::npos ||
      !realPath.starts_with('/'))
    return false;
  for (const auto& root : validRoots_) {
    auto dir = resolveSymlinks(joinPath({root, userID}));
    if (dir && withinDir(realPath, *dir)) return true;
  }
  return false;
}

Result<FileInfo> FileManager::GetFileInfo(const std::string& path) const {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(ErrorKind::FileNotFound, kErrFileNotFound);
    return std::unexpected(osError("stat", path, errno).wrap("stat file"));
  }
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{
      static_cast<int64_t>(st.st_size),
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since))};
}

Result<SaveResult> FileManager::SaveWithAtomic(sqlite::Database& db, std::string_view requested,
                                               std::string_view userID) {
  std::string target = ResolvePath(requested, userID);
  if (auto valid = ValidatePath(target, userID); !valid) return std::unexpected(valid.error());
  // The temporary copy goes beside the file the handle actually has open:
  // through a link in the user's folder, that is the link's target.
  auto real = resolveSymlinks(target);
  if (!real) return std::unexpected(real.error().wrap("resolve target"));

  struct stat st{};
  if (::stat(real->c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) return fail(ErrorKind::ReadOnly, kErrReadOnly);
  if (auto made = mkdirAll(parentOf(*real), 0755); !made)
    return std::unexpected(made.error().wrap("create parent directory"));

  // No change of ours runs while the content is swapped, and none is lost:
  // a change that started earlier is in the copy, a later one waits.
  auto hold = db.gate().enter(sqlite::WriteGate::Clock::now() + kSaveWait);
  if (!hold) return std::unexpected(hold.error().wrap("wait for running changes"));

  // Saves of this file are serialised by the gate, so a temporary file
  // present now is left over from a crash. The engine refuses to write over
  // a non-empty file, and that would make every later save fail.
  std::string temp = *real + std::string(kTempSuffix);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(osError("remove", temp, errno).wrap("remove stale temporary file"));
  }
  // The name is bound as a parameter: VACUUM INTO takes any text expression.
  if (auto copied = db.exec("VACUUM INTO ?", {temp}); !copied) {
    ::unlink(temp.c_str());
    return std::unexpected(vacuumError(copied.error()));
  }
  // The compacted copy goes back into the file through the engine rather
  // than by renaming it into place: every connection to the file (other
  // database IDs, other programs) keeps working on the one file, its
  // journal mode stays, and the engine's journal makes the swap atomic.
  auto swapped = db.replaceContent(temp);
  ::unlink(temp.c_str());
  if (!swapped) {
    if (swapped.error().message().find("readonly") != std::string::npos) return fail(ErrorKind::ReadOnly, kErrReadOnly);
    return std::unexpected(swapped.error().wrap("copy back"));
  }

  if (::stat(real->c_str(), &st) != 0) return std::unexpected(osError("stat", *real, errno).wrap("stat after save"));
  return SaveResult{true, target, static_cast<int64_t>(st.st_size)};
}

namespace {

// A temporary name beside `path`, unique to this call.
Result<std::string> tempBeside(const std::string& path, std::string_view purpose) {
  auto suffix = randomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  std::string dir = parentOf(path);
  std::string name = path.substr(path.find_last_of('/') + 1);
  return joinPath({dir, "." + name + ".tessaly-" + std::string(purpose) + "-" + *suffix});
}

// Removes a database file with its journal companions.
void removeDatabaseFile(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// Opens the file at `path` as a database and runs quick_check.
Status checkDatabaseFile(const std::string& path) {
  auto db = sqlite::Database::open(path);
  if (!db) return std::unexpected(db.error());
  Status result = {};
  {
    auto rows = (*db)->query("PRAGMA quick_check");
    auto row = rows ? rows->next() : Result<bool>(std::unexpected(rows.error()));
    if (!row) {
      result = fail(ErrorKind::Corrupt, "not an SQLite database: " + row.error().message());
    } else if (!*row || rows->stmt().columnText(0) != "ok") {
      result = fail(ErrorKind::Corrupt,
                    "the database is damaged: " + std::string(*row ? rows->stmt().columnText(0) : "no answer"));
    }
  }
  (void)(*db)->close();
  return result;
}

// Moves `temp` to `target` unless something is there (link, then unlink:
// never replaces). False when the target exists.
Result<bool> placeNew(const std::string& temp, const std::string& target) {
  if (::link(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return false;
    return std::unexpected(osError("link", target, err));
  }
  ::unlink(temp.c_str());
  return true;
}

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

}  // namespace

Result<int> FileManager::Snapshot(sqlite::Database& db) const {
  auto temp = tempBeside(db.path(), "snapshot");
  if (!temp) return std::unexpected(temp.error());
  if (auto copied = db.exec("VACUUM INTO ?", {*temp}); !copied) {
    removeDatabaseFile(*temp);
    return std::unexpected(copied.error().wrap("vacuum into"));
  }
  int fd = ::open(temp->c_str(), O_RDONLY | O_CLOEXEC);
  int err = errno;
  removeDatabaseFile(*temp);
  if (fd < 0) return std::unexpected(osError("open", *temp, err));
  return fd;
}

Result<FileManager::PlaceResult> FileManager::PlaceDatabase(std::string_view requested, std::string_view userID,
                                                            std::string_view bytes, bool overwrite) {
  if (bytes.size() < 512 || !bytes.starts_with(kSqliteHeader)) {
    return fail(ErrorKind::Corrupt, "not an SQLite database (the file does not start with its header)");
  }
  if (auto shaped = checkPathShape(requested); !shaped) return std::unexpected(shaped.error());
  std::string target = ResolvePath(requested, userID);
  if (auto valid = ValidatePath(target, userID); !valid) return std::unexpected(valid.error());
  auto real = resolveSymlinks(target);
  if (!real) return std::unexpected(real.error().wrap("resolve target"));
  if (auto made = mkdirAll(parentOf(*real), 0755); !made)
    return std::unexpected(made.error().wrap("create parent directory"));

  struct stat st{};
  bool exists = ::stat(real->c_str(), &st) == 0;
  if (exists && !overwrite) return PlaceResult{Placed::Exists, target, static_cast<int64_t>(st.st_size)};
  if (exists && !S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "the target is not a file");

  auto temp = tempBeside(*real, "upload");
  if (!temp) return std::unexpected(temp.error());
  {
    int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(osError("create", *temp, errno));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fd);
        removeDatabaseFile(*temp);
        return std::unexpected(osError("write", *temp, err));
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      removeDatabaseFile(*temp);
      return std::unexpected(osError("sync", *temp, errno));
    }
  }
  if (auto checked = checkDatabaseFile(*temp); !checked) {
    removeDatabaseFile(*temp);
    return std::unexpected(checked.error());
  }
  // Opening may have left journal files of the upload beside it.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((*temp + suffix).c_str());

  if (!exists) {
    auto placed = placeNew(*temp, *real);
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) return PlaceResult{Placed::Exists, target, 0};
    return PlaceResult{Placed::Created, target, static_cast<int64_t>(bytes.size())};
  }
  if ((st.st_mode & S_IWUSR) == 0) {
    removeDatabaseFile(*temp);
    return fail(ErrorKind::ReadOnly, kErrReadOnly);
  }
  auto db = sqlite::Database::open(*real);
  if (!db) {
    removeDatabaseFile(*temp);
    return std::unexpected(db.error());
  }
  Status swapped = {};
  {
    auto hold = (*db)->gate().enter(sqlite::WriteGate::Clock::now() + kSaveWait);
    if (!hold) swapped = std::unexpected(hold.error().wrap("wait for running changes"));
    else swapped = (*db)->replaceContent(*temp);
  }
  (void)(*db)->close();
  removeDatabaseFile(*temp);
  if (!swapped) return std::unexpected(swapped.error().wrap("replace content"));
  if (::stat(real->c_str(), &st) != 0) return std::unexpected(osError("stat", *real, errno));
  return PlaceResult{Placed::Replaced, target, static_cast<int64_t>(st.st_size)};
}

Result<FileManager::PlaceResult> FileManager::CreateDatabase(std::string_view requested, std::string_view userID) {
  if (auto shaped = checkPathShape(requested); !shaped) return std::unexpected(shaped.error());
  std::string target = ResolvePath(requested, userID);
  if (auto valid = ValidatePath(target, userID); !valid) return std::unexpected(valid.error());
  auto real = resolveSymlinks(target);
  if (!real) return std::unexpected(real.error().wrap("resolve target"));
  struct stat st{};
  if (::lstat(real->c_str(), &st) == 0) return PlaceResult{Placed::Exists, target, static_cast<int64_t>(st.st_size)};
  if (auto made = mkdirAll(parentOf(*real), 0755); !made)
    return std::unexpected(made.error().wrap("create parent directory"));
  auto temp = tempBeside(*real, "new");
  if (!temp) return std::unexpected(temp.error());
  {
    auto db = sqlite::Database::open(*temp);
    if (!db) return std::unexpected(db.error());
    // A first change writes the file's header, so it reads as a database everywhere.
    auto made = (*db)->exec("CREATE TABLE tessaly_new(x)");
    if (made) made = (*db)->exec("DROP TABLE tessaly_new");
    (void)(*db)->close();
    if (!made) {
      removeDatabaseFile(*temp);
      return std::unexpected(made.error());
    }
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((*temp + suffix).c_str());
  if (::stat(temp->c_str(), &st) != 0) return std::unexpected(osError("stat", *temp, errno));
  auto placed = placeNew(*temp, *real);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return PlaceResult{Placed::Exists, target, 0};
  return PlaceResult{Placed::Created, target, static_cast<int64_t>(st.st_size)};
}

Result<ListDirResponse> FileManager::ListDir(std::string_view userID, std::string_view pathParam) const {
  if (userID.empty()) return std::unexpected(traversal("empty user ID"));
  if (auto shaped = checkPathShape(pathParam); !shaped) return std::unexpected(shaped.error());
  std::string base = ResolvePath("", userID);
  std::string requested = joinPath({base, pathParam});
  if (!withinDir(requested, base)) return std::unexpected(traversal(requested + " is outside the user's directory"));
  if (auto inside = checkResolved(requested, base); !inside) return std::unexpected(inside.error());

  ListDirResponse out;
  out.rootDir = base;
  out.current = std::string(pathParam);
  DIR* dir = ::opendir(requested.c_str());
  if (!dir) return out;  // missing, not a directory, unreadable: an empty listing
  std::vector<std::string> lowered;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || isLeftover(name)) continue;
    struct stat st{};
    // The entry's own status: a symbolic link is listed as a file of the link's size.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry item;
    item.name = std::string(name);
    item.isDir = S_ISDIR(st.st_mode);
    item.size = static_cast<int64_t>(st.st_size);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) item.ext = std::string(name.substr(dot + 1));
    if (!item.isDir) out.totalSize += item.size;
    out.entries.push_back(std::move(item));
  }
  ::closedir(dir);

  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(out.entries.size());
  for (auto& e : out.entries) keyed.emplace_back(lowerName(e.name), std::move(e));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.isDir != b.second.isDir) return a.second.isDir;
    return a.first < b.first;  // std::string compares as unsigned bytes
  });
  out.entries.clear();
  for (auto& k : keyed) out.entries.push_back(std::move(k.second));
  return out;
}

std::string encodeListDir(const ListDirResponse& listing) {
  std::string out;
  json::JsonWriter w(out);
  w.beginObject().key("entries").beginArray();
  for (const auto& e : listing.entries) {
    w.beginObject().key("name").string(e.name).key("isDir").boolean(e.isDir);
    if (e.size != 0) w.key("size").integer(e.size);
    if (!e.ext.empty()) w.key("ext").string(e.ext);
    w.endObject();
  }
  w.endArray().key("rootDir").string(listing.rootDir).key("current").string(listing.current);
  if (listing.totalSize != 0) w.key("totalSize").integer(listing.totalSize);
  w.endObject();
  return out;
}

size_t FileManager::RemoveLeftovers(size_t maxEntries) const {
  namespace fs = std::filesystem;
  size_t removed = 0, seen = 0;
  std::error_code ec;
  // Links are not followed: only what lies under the root itself is swept.
  fs::recursive_directory_iterator it(rootDir_, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end && seen < maxEntries; it.increment(ec), ++seen) {
    if (!isLeftover(it->path().filename().native()) || !it->is_regular_file(ec)) continue;
    if (fs::remove(it->path(), ec)) ++removed;
    ec.clear();
  }
  return removed;
}

}  // namespace tessaly
