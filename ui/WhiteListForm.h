// The ask dialog for a connecting website that is on neither site list.
#pragma once

#include <string>

namespace orvn {

class TWhiteListAskForm {
public:
    // Asks the user (through GetDesktop().AskSite, modal) whether the site of
    // origin may connect; true only for Allow. With "Don't ask again" checked,
    // Allow adds the site to the allow list and Block to the block list; closing
    // the window refuses this connection only. A failed list write is shown in
    // an error box and the answer still holds. An origin whose port is not a
    // number raises before anything is shown.
    bool Execute(const std::string& origin);

    // The site the dialog shows and remembers: lower-case host, with ":" and the
    // port when there is one. Raises like Execute.
    static std::string SiteOfOrigin(const std::string& origin);
    // Whether an answer for site may be remembered: not for an empty site nor for
    // the opaque origin "null" (sandboxed frames, local files), which would then
    // stand for every such page.
    static bool CanRemember(const std::string& site);
};

} // namespace orvn
