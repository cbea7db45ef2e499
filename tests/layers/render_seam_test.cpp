// The renderer on its own: this program links the render layer and the layers
// below it, nothing of the site or the server. It renders a root component of
// its own, and the response writer frames the page as an answer.
#include <gtest/gtest.h>

#include <string>

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "render/page_request.hpp"
#include "render/page_response.hpp"
#include "render/request_context.hpp"
#include "render/response_options.hpp"
#include "render/view.hpp"
#include "settings/site_settings.hpp"

namespace tessel {
namespace {

using render::View;

// A root that reads the location from the request context and sets a status
// and a header, as a page of any site may.
View SeamRoot() {
  render::RequestContext* context = render::current_request_context();
  context->response_options->set_status(410);
  context->response_options->insert_header("X-Seam", "render");
  return render::element("main", {{"id", "seam"}},
                         [context] { return render::text(render::arena_copy(context->router_location.text)); });
}

Request seam_request(int version) {
  Request request;
  request.method = "GET";
  request.target = "/seam?x=1";
  request.path = "/seam";
  request.query = "x=1";
  request.version = version;
  return request;
}

TEST(RenderSeam, RendersARootItIsGiven) {
  SiteSettings settings;
  settings.output_name = "seam";
  PageDocument page;
  Request request = seam_request(http_1_1);
  Status<std::string> rendered = render::render_page_document(request, settings, "GET", SeamRoot, page, "/nonexistent");
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  EXPECT_EQ(page.status, 410);
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "X-Seam");
  EXPECT_EQ(page.headers[0].second, "render");
  EXPECT_NE(page.first_body_chunk.find("<main id=\"seam\" data-hk=\"0-0-0-1\">&#x2F;seam?x=1</main>"),
            std::string::npos)
      << page.first_body_chunk;
  EXPECT_NE(page.head_text.find("href=\"/pkg/seam.js\""), std::string::npos);
}

TEST(RenderSeam, FramesThePageItRendered) {
  SiteSettings settings;
  for (int version : {http_1_1, http_1_0}) {
    Request request = seam_request(version);
    render::RenderedPage page;
    ASSERT_TRUE(render::render_page(request, settings, render::PageRoute{}, SeamRoot, page, "/nonexistent").ok());
    std::string body;
    for (std::span<const std::string_view> chunk : page.chunks)
      for (std::string_view piece : chunk) body += piece;
    std::string out;
    Exchange exchange{out, "Thu, 01 Jan 2026 00:00:00 GMT", true};
    write_response(request, render::page_response(page), exchange);
    if (version == http_1_1) {
      EXPECT_TRUE(exchange.keep_alive);
      EXPECT_EQ(out.substr(0, out.find("\r\n\r\n") + 4),
                "HTTP/1.1 410 Gone\r\nContent-Type: text/html\r\nX-Seam: render\r\n"
                "Transfer-Encoding: chunked\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n");
      EXPECT_TRUE(out.ends_with("\r\n0\r\n\r\n"));
      EXPECT_EQ(out.find(body), std::string::npos) << "chunk sizes stand between the pieces";
    } else {
      EXPECT_FALSE(exchange.keep_alive) << "a body of unknown length ends the connection";
      EXPECT_TRUE(out.ends_with("\r\n\r\n" + body)) << out;
      EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    }
    EXPECT_FALSE(exchange.file.has_value());
  }
}

}  // namespace
}  // namespace tessel
