// The hot-reload patch script placed as line 3 of the development reload
// script. It defines patch(view), which the reload
// script calls with the "view" member of a reload message. The reload
// channel's peer sends as "view" a list of changes (or one change, or that
// list as JSON text), each { "hk": "0-0-0-23", "html": "<div ...>...</div>" }:
// the element whose data-hk is "hk" is replaced by the markup in "html".
// When an element is not found the page is reloaded, since the view on screen
// no longer matches the server's.
#pragma once

#include <string_view>

namespace tessel::render {

// Its first line follows the 20-space indent of line 3; the other lines carry
// their own indent.
inline constexpr std::string_view hot_reload_patch_script = R"js(function patch(view) {
                        const changes = typeof view === "string" ? JSON.parse(view) : view;
                        for (const change of [].concat(changes)) {
                            const target = document.querySelector(`[data-hk="${change.hk}"]`);
                            if (!target) {
                                console.warn(`Hot-reload: no element with data-hk ${change.hk}; reloading the page.`);
                                window.location.reload();
                                return;
                            }
                            const markup = document.createElement("template");
                            markup.innerHTML = change.html;
                            target.replaceWith(markup.content);
                        }
                    })js";

}  // namespace tessel::render
