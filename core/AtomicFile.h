// Replacing a whole file in one step: a reader sees the old content or the
// new, never a part, and after a crash the file holds one or the other.
#pragma once

#include <cstdint>
#include <string>

namespace orvn {

// New content written beside path, waiting to take its place. The temporary
// is made in path's folder (so the rename is one step), exclusively, never
// through a link planted under its name, with mode whatever the umask (on
// Windows the folder's access list applies), and is on the disk before this
// returns. Raises "Cannot write <path>: <reason>".
class TStagedFile {
public:
    TStagedFile(std::string path, const std::string& content, uint32_t mode = 0600);
    ~TStagedFile(); // removes the temporary unless it was committed
    TStagedFile(const TStagedFile&) = delete;
    TStagedFile& operator=(const TStagedFile&) = delete;

    const std::string& TempPath() const { return temp_; }
    // Moves the temporary over path (a link there is replaced, not followed)
    // and puts the folder's entry on the disk. On failure the old file stays
    // whole, the temporary is removed, and "Cannot write <path>: <reason>" is raised.
    void Commit();

private:
    std::string path_;
    std::string temp_;
};

// TStagedFile(path, content, mode).Commit().
void WriteFileAtomically(const std::string& path, const std::string& content, uint32_t mode = 0600);

namespace atomicfile {
// The system calls, in AtomicFile_posix.cpp and AtomicFile_win.cpp.
// Creates, fills, flushes and closes the temporary; answers its name, or
// raises "Cannot write <path>: <reason>".
std::string WriteTemporary(const std::string& path, const std::string& content, uint32_t mode);
// Renames temp over path and flushes the folder; "" or the reason it failed.
std::string MoveOver(const std::string& temp, const std::string& path);
void Remove(const std::string& temp); // quietly
} // namespace atomicfile

} // namespace orvn
