#include "core/Process.h"

#include "core/BrillUtils.h"

namespace orvn {

std::string WindowsCommandLine(const std::vector<std::string>& args)
{
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i > 0)
            line += ' ';
        // The program name is read up to the closing quote, without escapes
        // (a path holds no quote).
        if (i == 0) {
            line += '"' + a + '"';
            continue;
        }
        if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += a;
            continue;
        }
        // Backslashes are literal except before a quote: there 2n+1 give n
        // and the quote, and before the closing quote 2n give n.
        line += '"';
        size_t slashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            if (c == '"')
                line.append(slashes * 2 + 1, '\\');
            else
                line.append(slashes, '\\');
            slashes = 0;
            line += c;
        }
        line.append(slashes * 2, '\\');
        line += '"';
    }
    return line;
}

std::string ProcessFailureText(const std::vector<std::string>& args, const TProcessResult& result)
{
    std::string cmd;
    for (const auto& a : args)
        cmd += (cmd.empty() ? "" : " ") + a;
    const std::string why = result.State == TProcessResult::TimedOut
                                ? "did not finish in time"
                                : "ended with exit code " + std::to_string(result.ExitCode);
    const std::string out = TrimSP(result.Output);
    return cmd + " " + why + (out.empty() ? std::string() : ": " + out);
}

} // namespace orvn
