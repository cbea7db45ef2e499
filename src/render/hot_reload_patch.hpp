// The hot-reload patch script placed as line 3 of the development reload
// script. It defines patch(view), which the reload script calls with the
// "view" member of a reload message. The reload channel's peer sends as
// "view" either
// - a list of changes (or one change, or that list as JSON text), each
//   { "hk": "0-0-0-23", "html": "<div ...>...</div>" }: the element whose
//   data-hk is "hk" is replaced by the markup in "html". When an element is
//   not found the page is reloaded, since the view on screen no longer
//   matches the server's; or
// - { "error": text }: a failed build's errors, shown over the page in an
//   element of the script's own outside the body (its styles kept apart in a
//   shadow root), until { "error": null } takes them away. The page's own
//   markup is left as it is.
#pragma once

#include <string_view>

namespace tessel::render {

// Its first line follows the 20-space indent of line 3; the other lines carry
// their own indent.
inline constexpr std::string_view hot_reload_patch_script = R"js(function patch(view) {
                        const changes = typeof view === "string" ? JSON.parse(view) : view;
                        if (changes !== null && changes.error !== undefined) {
                            showBuildError(changes.error);
                            return;
                        }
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
                    }
                    function showBuildError(text) {
                        let overlay = document.getElementById("tessel-build-error");
                        if (text === null) {
                            if (overlay) overlay.remove();
                            return;
                        }
                        if (!overlay) {
                            overlay = document.createElement("tessel-build-error");
                            overlay.id = "tessel-build-error";
                            overlay.attachShadow({ mode: "open" });
                            document.documentElement.append(overlay);
                        }
                        const box = document.createElement("pre");
                        box.setAttribute("style", "position:fixed;inset:0;margin:0;padding:2rem;overflow:auto;z-index:2147483647;background:rgb(32 12 12 / 95%);color:#ffe6e6;font:14px/1.5 ui-monospace,monospace;white-space:pre-wrap");
                        box.textContent = String(text);
                        overlay.shadowRoot.replaceChildren(box);
                    })js";

}  // namespace tessel::render
