#include "core/AtomicFile.h"

#include <windows.h>

#include <algorithm>

#include "core/BrillTypes.h"
#include "core/BrillUtils.h"
#include "core/WinText.h"

namespace orvn::atomicfile {

namespace {

bool WriteAll(HANDLE file, const std::string& content)
{
    size_t done = 0;
    while (done < content.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr))
            return false;
        done += written;
    }
    return true;
}

} // namespace

std::string WriteTemporary(const std::string& path, const std::string& content, uint32_t)
{
    // A file the user made read-only is not replaced behind the user's back.
    const DWORD attributes = ::GetFileAttributesW(Utf8ToWide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        throw Exception("Cannot write " + path + ": " + Win32ErrorText(ERROR_ACCESS_DENIED));
    const size_t cut = path.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    const std::string name = path.substr(folder.size());
    std::string temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD err = 0;
    for (int attempt = 0; attempt < 10 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = folder + "." + name + "." + GenerateTempFileName("") + ".tmp";
        // CREATE_NEW fails on anything of that name, a link included.
        file = ::CreateFileW(Utf8ToWide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        err = ::GetLastError();
        if (file == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE)
        throw Exception("Cannot write " + path + ": " + Win32ErrorText(err));
    err = WriteAll(file, content) && ::FlushFileBuffers(file) ? 0 : ::GetLastError();
    if (!::CloseHandle(file) && err == 0)
        err = ::GetLastError();
    if (err != 0) {
        ::DeleteFileW(Utf8ToWide(temp).c_str());
        throw Exception("Cannot write " + path + ": " + Win32ErrorText(err));
    }
    return temp;
}

std::string MoveOver(const std::string& temp, const std::string& path)
{
    // One step, and on the disk (the folder's entry too) before this returns.
    if (!::MoveFileExW(Utf8ToWide(temp).c_str(), Utf8ToWide(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Win32ErrorText(::GetLastError());
    return {};
}

void Remove(const std::string& temp) { ::DeleteFileW(Utf8ToWide(temp).c_str()); }

} // namespace orvn::atomicfile
