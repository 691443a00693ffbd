// Applying a patch: spooled to a file, then run as an SQL script import.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "service/compare/compare.hpp"
#include "service/script/script_import.hpp"

namespace tessaly {
namespace {

// The patch's bytes into a temporary file, removed when this goes.
class PatchFile : public ExportStream {
 public:
  PatchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-patch-XXXXXX").string();
    // mkstemp fills in the X's of the pattern in place, so only after this call does it hold the
    // real name that path_ keeps.
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      file_ = ::fdopen(fd, "wb");
      // A failed fdopen leaves the descriptor open, so it is closed by hand. path_ is still set,
      // so the destructor removes the empty file.
      if (!file_) ::close(fd);
      path_ = pattern;
    }
  }
  ~PatchFile() override {
    if (file_) std::fclose(file_);
    if (!path_.empty()) std::remove(path_.c_str());
  }
  PatchFile(const PatchFile&) = delete;
  PatchFile& operator=(const PatchFile&) = delete;

  bool ready() const { return file_ != nullptr; }
  void start(std::string_view, std::string_view) override {}
  bool write(std::string_view bytes) override {
    return file_ && std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  }
  bool flush() override { return file_ && std::fflush(file_) == 0; }
  void abort() override { failed_ = true; }
  // Closes the file for reading; false when a write failed.
  bool close() {
    // fclose runs even after abort(), because it stands before the failed_ test. It also writes
    // out what is still buffered, so a full disk may show only here. The pointer is invalid
    // afterwards either way, and clearing it keeps the destructor from closing twice.
    bool ok = file_ && std::fclose(file_) == 0 && !failed_;
    file_ = nullptr;
    return ok;
  }
  const std::string& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
};

}  // namespace

Result<AppliedPatch> applyPatch(sqlite::Database& left, sqlite::Database& right, const FileManager& files,
                                const std::string& uid, const Recording& recording, const CancelScope& scope) {
  PatchFile patch;
  if (!patch.ready()) return fail(ErrorKind::Internal, "cannot make a temporary file for the patch");
  // Both Readers end inside writePatch, so the left's transaction is rolled back before the script
  // runs its own BEGIN.
  if (auto written = writePatch(left, right, "patch.sql", scope, patch); !written) return fail(written.error());
  // runScript opens the file by its path, so the buffered bytes must have reached it first.
  if (!patch.close()) return fail(ErrorKind::Internal, "cannot write the patch to a temporary file");
  auto ran = runScript(left, files, uid, patch.path(), nullptr, [&scope] { return scope.done(); }, recording);
  if (!ran) return fail(ran.error());
  return AppliedPatch{ran->statements, ran->changes};
}

}  // namespace tessaly
