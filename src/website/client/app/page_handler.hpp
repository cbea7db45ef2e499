// The site's pages: App rendered for one request into a page document, and
// the handler that answers the page routes with it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/route_entry.hpp"
#include "render/page_document.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

// Fills `out` for the request, its page selected in full. On a failure that abandons the request (for
// example an unreadable hash file) returns the message for standard error;
// nothing of the document may then be sent.
Status<std::string> handle_page_request(const Request& request, const SiteSettings& settings,
                                        std::string_view route_method, PageDocument& out);

// One worker's page handler: selects the page once (taken from the route
// table's match where that decides it), renders App with it and writes the
// page as the answer, copying its pieces once, from the render state's buffers into the output.
// It owns the worker's render state and makes it current for each render, so
// the buffers and the arena are reused from request to request. A page that cannot
// be rendered abandons its answer.
std::function<void(const Request&, const PageRouteMatch&, Exchange&)> make_page_handler(SiteSettings settings);

}  // namespace tessel
