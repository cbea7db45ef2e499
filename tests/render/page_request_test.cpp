// The page request handler with the whole site: the golden
// document for "/", byte for byte, and the handler's edge cases.
#include "website/client/app/page_handler.hpp"
#include "render/page_request.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "render/document_frame.hpp"
#include "render/head_metadata.hpp"
#include "render/page_document.hpp"
#include "render/request_context.hpp"
#include "render/response_options.hpp"
#include "render/page_expectations.hpp"
#include "render/scoped_env.hpp"

namespace tessel {
namespace {

using render::View;
using testing::CleanFrameEnv;
using testing::ScopedEnv;
using testing::TestRequest;

// "/" with default settings (output-name "tessel"), no CDN_PKG_PATH, no watch
// variable, hash-files false: tests/golden/index.html.
testing::GoldenParts root_golden() { return testing::golden_parts("index"); }

// The document is handed back on failure as well, so that tests can check it was left empty. The
// error text is set only when ok is false.
struct Rendered {
  bool ok = false;
  PageDocument document;
  std::string error;
};

// Runs one GET through the full handler with a fresh document. The function shares its name with
// the namespace render: a name in front of "::" is looked up without regard to functions, so
// render("/") and render::text can stand side by side in this file.
Rendered render(std::string_view target, const SiteSettings& settings = testing::site_settings()) {
  TestRequest request(target);
  Rendered result;
  Status<std::string> rendered = handle_page_request(request.request, settings, "GET", result.document);
  result.ok = rendered.ok();
  if (!rendered) result.error = rendered.error();
  return result;
}

TEST(PageRequest, GoldenDocumentForRoot) {
  CleanFrameEnv env;
  Rendered page = render("/");
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_EQ(page.document.status, 200);
  EXPECT_TRUE(page.document.headers.empty());
  EXPECT_EQ(page.document.head_text, root_golden().head_text);
  EXPECT_EQ(page.document.first_body_chunk, root_golden().first_body_chunk);
  EXPECT_EQ(page_tail_text, "</body></html>");
  // The head text template the frame's variations are written against is this head.
  EXPECT_EQ(root_golden().head_text, testing::expected_head_text());
  EXPECT_EQ(std::count(page.document.head_text.begin(), page.document.head_text.end(), '\n'), 24);  // 25 lines
}

TEST(PageRequest, TwoRequestsGiveIdenticalBytes) {
  CleanFrameEnv env;
  for (std::string_view target : {"/", "/tidepool", "/nowhere"}) {
    Rendered first = render(target);
    Rendered second = render(target);
    // Without this check two failed renders would pass, since their empty documents compare equal.
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.document.head_text, second.document.head_text) << target;
    EXPECT_EQ(first.document.first_body_chunk, second.document.first_body_chunk) << target;
    EXPECT_EQ(first.document.status, second.document.status) << target;
  }
}

TEST(PageRequest, ReusedDocumentAfterClear) {
  CleanFrameEnv env;
  TestRequest not_found("/nowhere");
  TestRequest root("/");
  PageDocument document;
  ASSERT_TRUE(handle_page_request(not_found.request, testing::site_settings(), "GET", document).ok());
  EXPECT_EQ(document.status, 404);
  document.clear();
  ASSERT_TRUE(handle_page_request(root.request, testing::site_settings(), "GET", document).ok());
  EXPECT_EQ(document.status, 200);  // nothing of the previous request carried over
  EXPECT_EQ(document.head_text, root_golden().head_text);
  EXPECT_EQ(document.first_body_chunk, root_golden().first_body_chunk);
}

// The hash file exists but is not UTF-8: the request is abandoned with nothing in the document.
TEST(PageRequest, UnreadableHashFileAbandonsTheRequest) {
  CleanFrameEnv env;
  std::string path = ::testing::TempDir() + "tessel-bad-hash-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << "js: \xff\xfe\n";
  SiteSettings settings = testing::site_settings();
  settings.hash_files = true;
  settings.hash_file = path;  // absolute: replaces the executable's directory
  Rendered page = render("/", settings);
  std::remove(path.c_str());
  EXPECT_FALSE(page.ok);
  EXPECT_TRUE(page.error.starts_with("failed to read hash file")) << page.error;
  EXPECT_TRUE(page.document.head_text.empty());
  EXPECT_TRUE(page.document.first_body_chunk.empty());
  EXPECT_TRUE(page.document.headers.empty());

  // The next request of the thread renders normally.
  settings.hash_files = false;
  Rendered next = render("/", settings);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.document.first_body_chunk, root_golden().first_body_chunk);
}

// The relative hash-file setting is looked up beside the running executable
// (here the unit test binary in the build directory).
TEST(PageRequest, HashFileBesideTheExecutable) {
  CleanFrameEnv env;
  std::string name = "tessel-hash-" + std::to_string(::getpid()) + ".txt";
  std::string path = render::hash_file_path(render::executable_directory(), name);
  ASSERT_FALSE(render::executable_directory().empty());
  std::ofstream(path) << "js: 1a2b\nwasm:3c4d\ncss :5e6f\n";
  SiteSettings settings = testing::site_settings();
  settings.hash_files = true;
  settings.hash_file = name;
  Rendered page = render("/", settings);
  std::remove(path.c_str());
  ASSERT_TRUE(page.ok) << page.error;
  testing::HeadTextValues values;
  values.js = "/pkg/tessel.1a2b.js";
  values.wasm = "/pkg/tessel.3c4d.wasm";
  values.head_tags.replace(values.head_tags.find("tessel.css"), 10, "tessel.5e6f.css");
  EXPECT_EQ(page.document.head_text, testing::expected_head_text(values));

  // hash-files true and no file there: no suffixes, no error.
  Rendered without = render("/", settings);
  ASSERT_TRUE(without.ok) << without.error;
  EXPECT_EQ(without.document.head_text, root_golden().head_text);
}

TEST(PageRequest, EnvironmentIsReadPerRequest) {
  CleanFrameEnv env;
  {
    ScopedEnv cdn("CDN_PKG_PATH", "/static");
    Rendered page = render("/");
    ASSERT_TRUE(page.ok);
    testing::HeadTextValues values;
    values.js = "/static/tessel.js";
    values.wasm = "/static/tessel.wasm";
    EXPECT_EQ(page.document.head_text, testing::expected_head_text(values));
  }
  Rendered page = render("/");
  EXPECT_EQ(page.document.head_text, root_golden().head_text);
}

// Records a status before throwing, so that there is something which could leak into the next
// request if the failure path did not drop it.
View root_failing() {
  render::set_page_status(500);
  throw std::runtime_error("no page today");
}

TEST(PageRequest, FailureWhileRenderingAbandonsTheRequest) {
  CleanFrameEnv env;
  TestRequest request("/");
  PageDocument document;
  Status<std::string> rendered =
      render::render_page_document(request.request, testing::site_settings(), "GET", root_failing, document);
  ASSERT_FALSE(rendered.ok());
  EXPECT_EQ(rendered.error(), "failed to render page: no page today");
  EXPECT_TRUE(document.head_text.empty() && document.first_body_chunk.empty() && document.headers.empty());
  EXPECT_EQ(render::current_request_context(), nullptr);
  Rendered next = render("/");  // nothing of the failed request is left
  EXPECT_EQ(next.document.status, 200);
  EXPECT_EQ(next.document.first_body_chunk, root_golden().first_body_chunk);
}

// Records made by rendering code reach the document: status, headers, redirect.
View root_recording_options() {
  // Runs as the page root, because the record functions need a render in progress. Each repeated
  // call checks that the last one wins.
  render::set_page_status(500);
  render::set_page_status(201);  // the later value is used
  render::insert_page_header("X-Answer", "first");
  render::insert_page_header("x-answer", "second");  // replaces all earlier values of the name
  render::insert_page_header("Content-Type", "text/plain");
  return render::text("a<b");
}

TEST(PageRequest, RecordedStatusAndHeaders) {
  CleanFrameEnv env;
  TestRequest request("/");
  PageDocument document;
  ASSERT_TRUE(
      render::render_page_document(request.request, testing::site_settings(), "GET", root_recording_options, document)
          .ok());
  EXPECT_EQ(document.status, 201);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Names match without regard to case, and the later spelling replaces the earlier: "X-Answer:
  // first" is gone and "x-answer: second" remains.
  EXPECT_EQ(document.headers, (Headers{{"x-answer", "second"}, {"Content-Type", "text/plain"}}));
  // This root yields nothing but the text, so there is no header or main element around it.
  // render::text has escaped "<" to "&lt;".
  EXPECT_EQ(document.first_body_chunk, "<body>a&lt;b" + std::string(testing::expected_bootstrap_script));
  Rendered next = render("/");  // the next request starts with nothing recorded
  EXPECT_EQ(next.document.status, 200);
  EXPECT_TRUE(next.document.headers.empty());
}

// Attributes the page gives the html and body elements are written into
// their tags; the next page, which gives none, has the plain tags again.
View root_with_element_attributes() {
  // The frame's tags are written after the root has run, so attributes set here still reach them.
  // The pointer is used unchecked, since a render provides this item.
  render::HeadMetadata* metadata = render::use_context<render::HeadMetadata>();
  metadata->html.lang = "en";
  metadata->body.id = "top";
  return render::fixed_text("x");
}

TEST(PageRequest, HtmlAndBodyAttributes) {
  CleanFrameEnv env;
  TestRequest request("/");
  PageDocument document;
  ASSERT_TRUE(render::render_page_document(request.request, testing::site_settings(), "GET",
                                           root_with_element_attributes, document)
                  .ok());
  testing::HeadTextValues values;
  values.head_tags = "";  // no title, no links
  std::string expected = testing::expected_head_text(values);
  expected.replace(expected.find("<html>"), 6, R"(<html lang="en">)");
  EXPECT_EQ(document.head_text, expected);
  EXPECT_EQ(document.first_body_chunk, R"(<body id="top">x)" + std::string(testing::expected_bootstrap_script));
  Rendered next = render("/");
  EXPECT_EQ(next.document.head_text, root_golden().head_text);
  EXPECT_EQ(next.document.first_body_chunk, root_golden().first_body_chunk);
}

// What could not be sent as written is refused and leaves the earlier records.
View root_recording_refused_options() {
  // These two accepted records, 418 and X-Kept, are the state that the refused calls below must
  // leave untouched.
  EXPECT_TRUE(render::set_page_status(418));
  // 99 and 1000 are the neighbours of the three-digit range, and 65535 is the largest value the
  // type holds.
  for (uint16_t status : {0, 99, 1000, 65535}) EXPECT_FALSE(render::set_page_status(status)) << status;
  EXPECT_TRUE(render::insert_page_header("X-Kept", "kept"));
  // The bad values reuse the name X-Kept because an accepted insert replaces earlier values: a
  // refusal that came after the removal would lose "kept". The entries with a zero byte need an
  // explicit length, since a plain literal would end at that byte and "a\0b" would arrive as a
  // harmless "a".
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"X-Kept", "a\r\nSet-Cookie: b=c"},
      {"X-Kept", "a\nb"},
      {"X-Kept", "a\rb"},
      {"X-Kept", std::string_view("a\0b", 3)},
      {"X-Bad\r\nSet-Cookie", "v"},
      {"X-Bad\n", "v"},
      {std::string_view("X\0", 2), "v"},
      {"", "v"},
      {"X Bad", "v"},
      {"X:Bad", "v"},
  };
  for (auto [name, value] : refused) EXPECT_FALSE(render::insert_page_header(name, value)) << name << ": " << value;
  return render::text("x");
}

TEST(PageRequest, UnsendableStatusAndHeadersAreRefused) {
  CleanFrameEnv env;
  TestRequest request("/");
  PageDocument document;
  ASSERT_TRUE(render::render_page_document(request.request, testing::site_settings(), "GET",
                                           root_recording_refused_options, document)
                  .ok());
  EXPECT_EQ(document.status, 418);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // One header remains: "kept" was not replaced, and none of the bad names was added.
  EXPECT_EQ(document.headers, (Headers{{"X-Kept", "kept"}}));
  EXPECT_FALSE(render::set_page_status(200));  // outside a render: nothing to record on
}

View root_redirecting() {
  // The target becomes the value of the Location header, so a line break in it is refused just as
  // in insert_page_header. The result tells the page whether anything was recorded.
  EXPECT_FALSE(render::redirect("/next\r\nSet-Cookie: a=b"));  // rejected: nothing recorded
  EXPECT_FALSE(render::redirect("/next\n"));
  EXPECT_TRUE(render::redirect("/next"));
  return View();
}

TEST(PageRequest, RedirectFunction) {
  CleanFrameEnv env;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The status depends on the Accept header: 302 when it lists text/html, otherwise the status
  // stays 200. Location is recorded in every case.
  struct Case {
    const char* accept;  // null: no Accept header
    uint16_t status;
  } cases[] = {
      {"text/html,application/xhtml+xml", 302},
      {"application/json", 200},  // Location only
      {nullptr, 200},
  };
  for (const Case& c : cases) {
    TestRequest request("/");
    // Declared outside the if because the request keeps a pointer to it, which must stay valid
    // until the render has returned. The empty string stands in for null, which is not a valid
    // string source.
    HeaderField field{"Accept", c.accept ? c.accept : ""};
    if (c.accept) {
      // Skipped for the null case, so that request has no header fields at all, as opposed to an
      // empty Accept.
      request.request.fields = &field;
      request.request.field_count = 1;
    }
    PageDocument document;
    ASSERT_TRUE(
        render::render_page_document(request.request, testing::site_settings(), "GET", root_redirecting, document)
            .ok());
    EXPECT_EQ(document.status, c.status);
    EXPECT_EQ(document.headers, (Headers{{"Location", "/next"}}));
  }
}

// The context items rendering code looks up while the page renders.
std::string seen_location, seen_method, seen_path;
View root_reading_context() {
  seen_location = render::use_context<render::RouterLocation>()->text;
  seen_method = render::use_context<render::RouteMethod>()->name;
  seen_path = render::use_context<const Request>()->path;
  EXPECT_FALSE(render::use_context<render::SelectedRoute>()->index);  // no route tree: none selected
  EXPECT_NE(render::use_context<render::HeadMetadata>(), nullptr);
  EXPECT_NE(render::use_context<render::ResponseOptions>(), nullptr);
  EXPECT_NE(render::use_context<render::RedirectFunction>(), nullptr);
  return View();
}

TEST(PageRequest, RequestContext) {
  CleanFrameEnv env;
  // The location is put together from path and query. "/tidepool?x=1" is split into "/tidepool"
  // and "x=1" and joined again, while "/tidepool?" has an empty query and loses its mark.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/tidepool?x=1", "/tidepool?x=1"},  // "?" and the query when not empty
      {"/tidepool?", "/tidepool"},         // an empty query adds nothing
      {"/tidepool", "/tidepool"},
  };
  for (const Case& c : cases) {
    TestRequest request(c.target);
    PageDocument document;
    ASSERT_TRUE(
        render::render_page_document(request.request, testing::site_settings(), "GET", root_reading_context, document)
            .ok());
    EXPECT_EQ(seen_location, c.location);
    EXPECT_EQ(seen_method, "GET");
    // The path never includes the query, so it is the same for all three targets.
    EXPECT_EQ(seen_path, "/tidepool");
  }
  EXPECT_EQ(render::current_request_context(), nullptr);  // nothing outlives the request
}

}  // namespace
}  // namespace tessel
