// Where users' database files live, which paths a user may reach, the
// directory listing of the file picker, and the atomic save.
//
// Every user has a directory: <rootDir>/<userID>, where rootDir is the
// platform's home mount ("/lzcapp/run/mnt/home") when the platform is present
// at construction, else the data directory. The platform's documents folder
// is a second accepted root. A user names a file either relative to their
// directory ("reports/sales.db") or in the platform form that holds their ID
// as a segment ("/alice/reports/sales.db").
//
// FileManager is immutable after construction except for the per-target save
// locks; all members are safe to call from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"
#include "util/error.hpp"

namespace tessaly {

namespace sqlite {
class Database;
}

// Messages of the file-layer error kinds; errors of these kinds carry the
// message alone or wrapped ("path traversal detected: <detail>").
inline constexpr const char* kErrPathTraversal = "path traversal detected";               // ErrorKind::PathTraversal
inline constexpr const char* kErrFileNotFound = "file not found";                         // ErrorKind::FileNotFound
inline constexpr const char* kErrReadOnly = "file is read-only";                          // ErrorKind::ReadOnly
inline constexpr const char* kErrSaveUnsupported = "save unsupported for this database";  // ErrorKind::SaveUnsupported

struct FileInfo {
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
};

// Written as JSON with the member names "Success", "Path", "Size".
struct SaveResult {
  bool Success = false;
  std::string Path;  // the server path that was written
  int64_t Size = 0;  // bytes of the written file
};

// One listed item. JSON: "name", "isDir", "size" (omitted when 0), "ext" (omitted when empty).
struct FileEntry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  std::string ext;  // text after the last dot of the name; "" without a dot

  bool operator==(const FileEntry&) const = default;
};

// JSON: "entries" (never null), "rootDir", "current", "totalSize" (omitted when 0).
struct ListDirResponse {
  std::vector<FileEntry> entries;
  std::string rootDir;    // the user's directory on the server
  std::string current;    // the requested directory exactly as received
  int64_t totalSize = 0;  // sum of the sizes of the non-directory entries
};

class FileManager {
 public:
  // `dataDir` "" means "./data". The platform's presence is tested here, once.
  explicit FileManager(std::string dataDir, const Platform& platform = Platform::current());
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;
  ~FileManager();

  // The server path of a requested path for `userID`: the part after the
  // first segment equal to the ID (when a segment follows it), else the whole
  // text, joined under the user's directory and cleaned. Never fails; the
  // result still has to pass ValidatePath.
  std::string ResolvePath(std::string_view requested, std::string_view userID) const;

  // Accepts a server path that lies in the user's directory under one of the
  // valid roots. A path holding a NUL byte, longer than PATH_MAX or with a
  // name longer than NAME_MAX is refused first (ErrorKind::InvalidInput,
  // before any work that grows with the path). Then textual checks (the ID
  // as a segment, then the root), then the same with symbolic links resolved
  // on both sides, so a link in a user's folder cannot lead into another
  // user's. The links are followed in the path as written, the way the
  // kernel does: "link/.." is the parent of the link's target, not the
  // folder holding the link. Those errors have ErrorKind::PathTraversal and
  // the message "path traversal detected: <why>".
  Status ValidatePath(std::string_view path, std::string_view userID) const;

  // Whether `realPath`, a path with no links in it (the kernel's name of an
  // open file), lies inside the user's directory, that directory's own
  // links resolved.
  bool ContainsRealPath(std::string_view realPath, std::string_view userID) const;

  // Removes the temporary files that saves and uploads of a process that
  // died left under the root (not following links), looking at no more
  // than `maxEntries` entries. Only safe when no save or upload runs: at
  // start. Returns how many it removed. Listings never show such files.
  size_t RemoveLeftovers(size_t maxEntries = 1'000'000) const;

  // Size and modification time (following symbolic links). Errors:
  // ErrorKind::FileNotFound "file not found", or "stat file: <os error>".
  [[nodiscard]] Result<FileInfo> GetFileInfo(const std::string& path) const;

  // Compacts the file that `requested` names for `userID` (the file `db` has
  // open) in one atomic step: a compacted copy is written beside it, then
  // copied back into it as one transaction of the engine, so readers see the
  // old or the new content, never a mixture, and the file keeps its journal
  // mode (a write-ahead log is emptied into it). Holds the file's write gate
  // throughout: running changes finish first (waiting up to a minute), later
  // ones wait, so every change acknowledged before or after is in the file.
  // Errors: those of ValidatePath; ErrorKind::ReadOnly when the target lacks
  // its owner-write bit or the engine reports a read-only target;
  // ErrorKind::SaveUnsupported "save unsupported for this database: <engine
  // message>"; ErrorKind::Busy when running changes or another program's
  // lock did not clear in time; otherwise "vacuum into: ...", "copy back:
  // ...", etc. A failed save leaves the file as it was and no temporary file.
  [[nodiscard]] Result<SaveResult> SaveWithAtomic(sqlite::Database& db, std::string_view requested,
                                                  std::string_view userID);

  // The listing of one directory below the user's directory (`pathParam`
  // relative to it; "" or "/" is the directory itself): directories first,
  // then files, each group by lower-cased name. A directory that cannot be
  // read gives an empty listing. A path leading outside the user's directory
  // (or an empty user ID) is refused with ErrorKind::PathTraversal.
  [[nodiscard]] Result<ListDirResponse> ListDir(std::string_view userID, std::string_view pathParam) const;

  // A consistent copy of `db`'s file for a download: written with VACUUM
  // INTO to a temporary file beside it (a read transaction: running changes
  // are neither waited for nor seen half-done), opened for reading and
  // removed at once, so nothing is left behind whatever happens to the
  // transfer. Returns the open descriptor; the caller closes it.
  [[nodiscard]] Result<int> Snapshot(sqlite::Database& db) const;

  // What PlaceDatabase and CreateDatabase did.
  enum class Placed { Created, Replaced, Exists };
  struct PlaceResult {
    Placed outcome = Placed::Created;
    std::string path;  // the server path
    int64_t size = 0;
  };

  // Puts an uploaded database file at the path `requested` names for
  // `userID` (the path rules of opening a file). The bytes must be an SQLite
  // database that passes quick_check (ErrorKind::Corrupt otherwise), checked
  // in a temporary file before anything is replaced. A missing target is
  // created (never over a file that appeared meanwhile); an existing one is
  // left alone (Placed::Exists) unless `overwrite`, in which case its content
  // is replaced through the engine in one transaction under the file's write
  // gate, so connections open on it (ours or another program's) see the old
  // content or the new, never a mixture.
  [[nodiscard]] Result<PlaceResult> PlaceDatabase(std::string_view requested, std::string_view userID,
                                                  std::string_view bytes, bool overwrite);

  // Creates an empty database at the path `requested` names; Placed::Exists
  // when something is there already.
  [[nodiscard]] Result<PlaceResult> CreateDatabase(std::string_view requested, std::string_view userID);

  std::string userDir(std::string_view userID) const;
  const std::string& dataDir() const { return dataDir_; }
  const std::string& rootDir() const { return rootDir_; }
  const std::vector<std::string>& validRoots() const { return validRoots_; }

 private:
  std::string dataDir_;
  std::string rootDir_;
  std::vector<std::string> validRoots_;  // rootDir_ first
};

// Go-style constructor name, for symmetry with the other services.
inline std::shared_ptr<FileManager> NewFileManager(std::string dataDir,
                                                   const Platform& platform = Platform::current()) {
  return std::make_shared<FileManager>(std::move(dataDir), platform);
}

// The listing as compact JSON with the keys and omissions described above.
std::string encodeListDir(const ListDirResponse& listing);

// A path that no file system accepts: one holding a NUL byte, longer than
// PATH_MAX, or with a name longer than NAME_MAX (ErrorKind::InvalidInput).
// Cheap: callers run it before any work that grows with the path.
Status checkPathShape(std::string_view path);

// Lexical path cleaning: repeated slashes collapse, "." vanishes, ".."
// removes the segment before it, no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace tessaly
