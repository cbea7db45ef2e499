/*
 * Turns each listed route into a sample request path and a file name, renders pages through the
 * site's own page handler, and reads the stored HTML to compare them with. Rendering and reading
 * share no state: a page's `target` goes to the renderer and its `name` to the reader. Splitting a
 * document lets its head and body be compared apart.
 */
#include "support/golden_documents.hpp"

#include <fstream>
#include <sstream>

#include "http/request.hpp"
#include "render/page_document.hpp"
#include "settings/site_settings.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/page_handler.hpp"
#include "website/client/app/route_match.hpp"
#include "website/client/app/site_routes.hpp"

namespace tessel::testing {

namespace {

// The sample path of a route as written in the route tree, and its file name.
GoldenPage sample_of(std::string_view route_path) {
  GoldenPage page;
  std::size_t star = route_path.find("/*");
  site::Segments segments(site::drop_trailing_slashes(route_path.substr(0, star)));
  for (std::string_view segment; segments.next(segment);) {
    if (segment.starts_with(':')) segment.remove_prefix(1);
    page.target.append("/").append(segment);
  }
  if (star != std::string_view::npos) {
    std::string_view name = route_path.substr(star + 2);
    page.target.append("/").append(name.empty() ? "rest" : name);
  }
  // The root route has no segments. This must come before the name is built, as `substr(1)` throws
  // on an empty view; "/" then leaves the name empty, hence "index".
  if (page.target.empty()) page.target = "/";
  for (char c : std::string_view(page.target).substr(1)) page.name.push_back(c == '/' ? '-' : c);
  if (page.name.empty()) page.name = "index";
  return page;
}

}  // namespace

Result<std::vector<GoldenPage>, std::string> golden_pages() {
  std::vector<GoldenPage> pages;
  RouteListing listing = collect_route_listing();
  for (std::size_t i = 0; i < listing.size(); ++i) {
    GoldenPage page = sample_of(listing[i].route_path);
    std::optional<std::size_t> chosen = site::app_route_selection().select(page.target, nullptr).branch;
    // An empty optional differs from every index, so a sample path that matches no route fails
    // here too.
    if (chosen != i) {
      return failure("route \"" + listing[i].route_path + "\": its sample path " + page.target +
                     " selects another route");
    }
    // Slashes become dashes, so different paths can meet: "/a/b-c" and "/a-b/c" both give "a-b-c",
    // and two routes would share one golden file.
    for (const GoldenPage& earlier : pages) {
      if (earlier.name == page.name)
        return failure("routes \"" + listing[i].route_path + "\" and " + earlier.target + ": one file name, " +
                       page.name);
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

Result<std::string, std::string> render_golden_document(std::string_view target) {
  SiteSettings settings;
  settings.output_name = "tessel";
  std::string target_text(target);
  Request request;
  request.method = "GET";
  request.target = target_text;
  request.path = target_text;
  request.version = 11;
  PageDocument document;
  Status<std::string> rendered = handle_page_request(request, settings, "GET", document);
  if (!rendered) return failure(std::move(rendered.error()));
  return document.head_text + document.first_body_chunk + std::string(page_tail_text);
}

std::string golden_directory() { return std::string(TESSEL_SOURCE_DIR) + "/tests/golden"; }

// A file that cannot be opened gives nullopt, while an empty one gives an empty string.
std::optional<std::string> read_golden(std::string_view name) {
  std::ifstream file(golden_directory() + "/" + std::string(name) + ".html", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return std::move(bytes).str();
}

GoldenParts split_golden(std::string_view document) {
  // The tag is left unclosed in the search so that a body with attributes matches too. Without a
  // body, the whole document counts as the first part.
  std::size_t body = document.find("<body");
  if (body == std::string_view::npos) return {std::string(document), ""};
  std::string_view rest = document.substr(body);
  if (rest.ends_with(page_tail_text)) rest.remove_suffix(page_tail_text.size());
  return {std::string(document.substr(0, body)), std::string(rest)};
}

}  // namespace tessel::testing
