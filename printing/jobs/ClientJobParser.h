// The common base of the print-job payload readers.
#pragma once

namespace orvn {

class TClientJobParser {
public:
    TClientJobParser() = default;
    virtual ~TClientJobParser() = default;
    TClientJobParser(const TClientJobParser&) = delete;
    TClientJobParser& operator=(const TClientJobParser&) = delete;
};

} // namespace orvn
