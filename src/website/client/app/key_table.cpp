/*
 * Derives the client bundle's table of hydration keys from the server's own page rendering and
 * turns it into bytes. Each listed route is reduced to a fixed path or a prefix before a splat,
 * given a sample path, rendered with App, and its document scanned for keys. The scans of one
 * document share a single vector indexed by key number, so a key repeated between head and body is
 * caught as well as one repeated within either. Encoding then lays the collected routes out with
 * absolute memory addresses, and the resulting bytes can be searched for in a built module.
 * Failures come back as false with a message in `error`.
 */
#include "website/client/app/key_table.hpp"

#include <algorithm>
#include <charconv>

#include "render/page_request.hpp"
#include "website/client/app/site_routes.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/router.hpp"

namespace tessel::site {

namespace {

// The number N of a key "0-0-0-N", or -1; the bundle reads the same syntax.
int key_number(std::string_view key) {
  constexpr std::string_view prefix = "0-0-0-";
  if (!key.starts_with(prefix)) return -1;
  std::string_view digits = key.substr(prefix.size());
  // At most nine digits keeps the value within an int, and refusing a leading zero means "07"
  // cannot stand for the same key as "7".
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text: "12a" parses as 12 but stops before the "a", giving -1.
  return ec == std::errc{} && end == digits.data() + digits.size() ? n : -1;
}

bool record(std::vector<uint8_t>& places, std::string_view key, uint8_t place, std::string& error) {
  int n = key_number(key);
  if (n < 0) {
    error = "key \"" + std::string(key) + "\" is not of the form 0-0-0-N";
    return false;
  }
  // Grows just enough to index n: a first key 0-0-0-5 makes six entries, the five before it 0
  // until their keys turn up.
  if (places.size() <= static_cast<std::size_t>(n)) places.resize(n + 1, 0);
  if (places[n] != 0) {
    error = "key " + std::string(key) + " appears twice";
    return false;
  }
  places[n] = place;
  return true;
}

// Every text between `open` and `close` in `text`.
bool scan(const std::string& text, std::string_view open, std::string_view close, uint8_t place,
          std::vector<uint8_t>& places, std::string& error) {
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    std::size_t end = text.find(close, at);
    if (end == std::string::npos) {
      error = "unterminated " + std::string(open);
      return false;
    }
    if (!record(places, std::string_view(text).substr(at, end - at), place, error)) return false;
    // Resumes at the closing text, which the next search for `open` passes over.
    at = end;
  }
  return true;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Least significant byte first, the order WebAssembly memory uses: 2048 becomes 00 08 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool read_document_keys(const std::string& head, const std::string& body, std::vector<uint8_t>& places,
                        std::string& error) {
  places.clear();
  // No place value exists for a marker in the head, so one there is an error rather than being
  // dropped.
  if (head.find("<!--hk=") != std::string::npos) {
    error = "a closing marker in the head";
    return false;
  }
  return scan(head, "data-hk=\"", "\"", HEAD_ATTRIBUTE, places, error) &&
         scan(body, "data-hk=\"", "\"", BODY_ATTRIBUTE, places, error) &&
         scan(body, "<!--hk=", "-->", BODY_MARKER, places, error);
}

bool collect_route_keys(std::vector<RouteKeys>& routes, std::string& error) {
  routes.clear();
  RouteListing listing = collect_route_listing();
  const RouteSelection& selection = app_route_selection();
  SiteSettings settings;
  settings.output_name = "tessel";
  for (std::size_t i = 0; i < listing.size(); ++i) {
    RouteKeys route;
    route.route_path = listing[i].route_path;
    std::string_view written = route.route_path;
    std::size_t star = written.find("/*");
    route.splat = star != std::string_view::npos;
    route.pattern = std::string(route.splat ? written.substr(0, star) : written);
    if (route.pattern.find(':') != std::string::npos || route.pattern.find('*') != std::string::npos) {
      error = "route \"" + route.route_path +
              "\": the bundle's table holds fixed paths and a final splat, "
              "not parameters";
      return false;
    }
    if (!route.splat && route.pattern.empty()) route.pattern = "/";
    // A splat's sample is a path below its prefix that no fixed route takes.
    route.sample_path = route.splat ? route.pattern + "/-key-table-sample-" : route.pattern;
    std::optional<std::size_t> chosen = selection.select(route.sample_path, nullptr).branch;
    // The listing index must equal the selected branch; otherwise another route's page would be
    // rendered and its keys stored under this route.
    if (!chosen || *chosen != i) {
      error = "route \"" + route.route_path + "\": its sample path " + route.sample_path + " selects another route";
      return false;
    }
    Request request;
    request.method = "GET";
    request.target = route.sample_path;
    request.path = route.sample_path;
    PageDocument document;
    render::PageRoute page_route{"GET", selection.route_of(chosen)};
    Status<std::string> rendered = render::render_page_document(request, settings, page_route, App, document, "");
    if (!rendered) {
      error = "route \"" + route.route_path + "\": " + rendered.error();
      return false;
    }
    if (!read_document_keys(document.head_text, document.first_body_chunk, route.places, error)) {
      std::string located = "route \"";
      located.append(route.route_path).append("\" (").append(route.sample_path).append("): ").append(error);
      error = std::move(located);
      return false;
    }
    routes.push_back(std::move(route));
  }
  return true;
}

std::vector<uint8_t> encode_key_table(const std::vector<RouteKeys>& routes) {
  std::size_t limit = 0;
  for (const RouteKeys& r : routes) limit = std::max(limit, r.places.size());
  const uint32_t header = 16;
  // The header is 8 bytes of tag and two u32; each route record is four u32. With four routes the
  // data starts at offset 80, address 2128.
  const uint32_t entries = header + 16 * static_cast<uint32_t>(routes.size());
  std::vector<uint8_t> out;
  for (char c : std::string_view("tslkeys1")) out.push_back(static_cast<uint8_t>(c));
  put_u32(out, static_cast<uint32_t>(routes.size()));
  put_u32(out, static_cast<uint32_t>(limit));
  uint32_t data = key_table_address + entries;
  for (const RouteKeys& r : routes) {
    put_u32(out, data);
    put_u32(out, static_cast<uint32_t>(r.pattern.size()));
    put_u32(out, r.splat ? 1 : 0);
    put_u32(out, data + static_cast<uint32_t>(r.pattern.size()));
    // Must advance by exactly what the last loop writes per route: with a limit of 30, "/tidepool"
    // takes 9 + 30 = 39 bytes.
    data += static_cast<uint32_t>(r.pattern.size() + limit);
  }
  for (const RouteKeys& r : routes) {
    out.insert(out.end(), r.pattern.begin(), r.pattern.end());
    std::vector<uint8_t> places = r.places;
    // Padding with 0, meaning no key, gives each route the same number of place bytes, so one
    // limit in the header serves them all.
    places.resize(limit, 0);
    out.insert(out.end(), places.begin(), places.end());
  }
  return out;
}

bool module_holds_key_table(std::string_view module, const std::vector<uint8_t>& table) {
  std::string_view wanted(reinterpret_cast<const char*>(table.data()), table.size());
  // An empty text is found in any module, so an empty table is refused explicitly.
  return !wanted.empty() && module.find(wanted) != std::string_view::npos;
}

}  // namespace tessel::site
