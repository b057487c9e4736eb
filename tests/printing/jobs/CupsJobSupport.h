// Asking the private cupsd about the jobs a test printed.
#pragma once

#include <string>
#include <vector>

#include <cups/cups.h>

namespace orvn::test {

// One attribute of a job as text (integers in decimal); empty when absent.
inline std::string JobAttribute(int jobId, const char* attribute)
{
    // Server and port come from the CUPS client settings, so those must already point at the
    // private cupsd; connecting gives up after 30 seconds.
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                30000, nullptr);
    if (!http)
        return {};
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    // A job-id is only meaningful together with a printer-uri; the two form the job's address in
    // IPP.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    // Names of jobs are shown to their owner only.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, attribute);
    // cupsDoRequest frees the request itself, so only the response is left to delete.
    ipp_t* response = cupsDoRequest(http, request, "/");
    std::string value;
    // IPP_TAG_ZERO matches a value of whatever type, and the tag is looked at afterwards.
    if (ipp_attribute_t* attr = response ? ippFindAttribute(response, attribute, IPP_TAG_ZERO) : nullptr) {
        // Only the first value is read. An enum comes out as its number: a completed job's
        // job-state gives "9".
        if (ippGetValueTag(attr) == IPP_TAG_INTEGER || ippGetValueTag(attr) == IPP_TAG_ENUM)
            value = std::to_string(ippGetInteger(attr, 0));
        else if (const char* s = ippGetString(attr, 0, nullptr))
            value = s;
    }
    // The text was copied into value, since ippGetString points into the response freed here.
    ippDelete(response);
    httpClose(http);
    return value;
}

// The names of every job the private cupsd knows, finished or not.
inline std::vector<std::string> AllJobNames()
{
    std::vector<std::string> names;
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                30000, nullptr);
    if (!http)
        return names;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // Without this, Get-Jobs lists only jobs that are not completed.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-name");
    ipp_t* response = cupsDoRequest(http, request, "/");
    // The response is one flat list across the jobs, with nameless separators between their
    // groups, hence the null check on name. No response gives an empty list.
    for (ipp_attribute_t* a = response ? ippFirstAttribute(response) : nullptr; a; a = ippNextAttribute(response))
        if (const char* name = ippGetName(a); name && std::string(name) == "job-name")
            names.push_back(ippGetString(a, 0, nullptr));
    ippDelete(response);
    httpClose(http);
    return names;
}

} // namespace orvn::test
