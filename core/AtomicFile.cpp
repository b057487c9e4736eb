/*
 * Stages content in a temporary file, then renames it over the target; a non-empty temp_ makes the
 * destructor remove it.
 */
#include "core/AtomicFile.h"

#include <utility>

#include "core/BrillTypes.h"

namespace orvn {

// path_ is declared before temp_, so it is already set when WriteTemporary reads it.
TStagedFile::TStagedFile(std::string path, const std::string& content, uint32_t mode)
    : path_(std::move(path)), temp_(atomicfile::WriteTemporary(path_, content, mode))
{
}

TStagedFile::~TStagedFile()
{
    if (!temp_.empty())
        atomicfile::Remove(temp_);
}

void TStagedFile::Commit()
{
    if (temp_.empty())
        throw Exception("Cannot write " + path_ + ": it was already replaced");
    const std::string error = atomicfile::MoveOver(temp_, path_);
    if (!error.empty())
        throw Exception("Cannot write " + path_ + ": " + error);
    // Cleared only after success; a further Commit then throws.
    temp_.clear();
}

void WriteFileAtomically(const std::string& path, const std::string& content, uint32_t mode)
{
    TStagedFile(path, content, mode).Commit();
}

} // namespace orvn
