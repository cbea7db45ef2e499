// Hydration keys and the markup of each view node kind.
#include "render/view.hpp"

#include <gtest/gtest.h>

#include "render/escape.hpp"
#include "render/hydration_key.hpp"
#include "render/render_arena.hpp"

namespace tessel::render {
namespace {

// The expected markup spells out absolute keys such as 0-0-0-3, so a test only holds if its
// counter starts from zero. Both the counter and the arena live outside the fixture, which is why
// SetUp resets them rather than a constructor building them.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hydration_keys();
    reset_render_arena();
  }
  // Renders into a fresh string, so two calls on one view can be compared. Rendering takes no
  // keys; the ones in the output were fixed when the view was built.
  static std::string write(View view, bool escape = true) {
    std::string out;
    render_view(view, out, escape);
    return out;
  }
};

// Peek shows the last key handed out, not the next one: taking adds one to the node number first,
// so the first key after a reset is 0-0-0-1 and 0-0-0-0 belongs to no taken key.
TEST_F(ViewTest, Counter) {
  EXPECT_EQ(to_string(peek_hydration_key()), "0-0-0-0");  // peek right after a reset
  EXPECT_EQ(to_string(take_next_hydration_key()), "0-0-0-1");
  EXPECT_EQ(to_string(take_next_hydration_key()), "0-0-0-2");
  EXPECT_EQ(to_string(peek_hydration_key()), "0-0-0-2");
  {
    // The guard remembers 0-0-0-2; the two takes move the counter to 0-0-0-4, and the end of the
    // block puts it back.
    SavedHydrationKey saved;
    take_next_hydration_key();
    take_next_hydration_key();
  }
  EXPECT_EQ(to_string(peek_hydration_key()), "0-0-0-2");  // restored unchanged
  reset_hydration_keys();
  EXPECT_EQ(to_string(take_next_hydration_key()), "0-0-0-1");
  EXPECT_EQ(to_string(HydrationKey{1, 2, 3, 4}), "1-2-3-4");
}

TEST_F(ViewTest, TextEscaping) {
  struct Case {
    std::string_view input, text, attribute;
  } cases[] = {
      {"a<b & 'c'/d", "a&lt;b &amp; &#x27;c&#x27;&#x2F;d", "a&lt;b &amp; 'c'/d"},  // apostrophe and slash differ
      {R"(say "hi">)", "say &quot;hi&quot;&gt;", "say &quot;hi&quot;&gt;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},  // escaping is not idempotent
      {"plain text", "plain text", "plain text"},
      {"", "", ""},
      {"ä €", "ä €", "ä €"},  // other characters are copied
      {"<<", "&lt;&lt;", "&lt;&lt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped_text(c.input), c.text) << c.input;
    EXPECT_EQ(escaped_attribute(c.input), c.attribute) << c.input;
  }
}

// Long inputs go through the sixteen-byte scan: every length and position of a
// special byte against a plain character-by-character escape.
TEST_F(ViewTest, EscapingAtEveryPosition) {
  // The oracle for the scan: one byte at a time, with `text` deciding the only two differences,
  // the apostrophe and the slash, which an attribute value keeps as they are.
  auto reference = [](std::string_view input, bool text) {
    std::string out;
    for (char c : input) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += text ? "&#x27;" : "'";
          break;
        case '/':
          out += text ? "&#x2F;" : "/";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  // Lengths 0 to 40 cover inputs shorter than one sixteen-byte block, exact blocks, and two blocks
  // with a rest of up to eight bytes.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (char special : {'&', '<', '>', '"', '\'', '/'}) {
      // `at` runs up to and including `length`: that last round places no special byte, so lengths
      // up to 20 are also tried with nothing to escape. Longer ones still have the special byte at
      // their end.
      for (std::size_t at = 0; at <= length; ++at) {
        std::string input(length, 'x');
        if (at < length) input[at] = special;
        if (length > 20) input[length - 1] = special;  // a second one near the end
        EXPECT_EQ(escaped_text(input), reference(input, true)) << input;
        EXPECT_EQ(escaped_attribute(input), reference(input, false)) << input;
        // The predicates must agree with whether escaping changes anything: an input with only an
        // apostrophe needs it as text but not as an attribute.
        EXPECT_EQ(text_needs_escaping(input), reference(input, true) != input) << input;
        EXPECT_EQ(attribute_needs_escaping(input), reference(input, false) != input) << input;
      }
    }
  }
  std::string dense;
  // The piece is 23 bytes long, so each copy starts 7 bytes further along in a sixteen-byte block,
  // and the blocks hold several special bytes in changing places.
  for (int i = 0; i < 20; ++i) dense += "<a href=\"/x?a=1&b='2'\">";
  EXPECT_EQ(escaped_text(dense), reference(dense, true));
  EXPECT_EQ(escaped_attribute(dense), reference(dense, false));
}

// Short values are checked eight bytes at a time: bytes one bit away from a
// special one, or above 0x7f, must not count as special.
// Keys below 100 are written from prepared texts, the others digit by digit:
// both forms at the edges, in a data-hk attribute and in a closing marker.
TEST_F(ViewTest, KeyTextsAtTheirEdges) {
  const HydrationKey keys[] = {{0, 0, 0, 0},   {0, 0, 0, 9},     {0, 0, 0, 10}, {0, 0, 0, 99},
                               {0, 0, 0, 100}, {0, 0, 0, 12345}, {1, 0, 0, 5},  {0, 2, 3, 40}};
  for (const HydrationKey& key : keys) {
    // Sets the counter one below the wanted key, so that the element built next takes exactly that
    // key: for 0-0-0-100 it is set to 0-0-0-99. The comparison subtracts nothing when the node
    // number is 0, which keeps it from going below zero.
    restore_hydration_key({key.outlet, key.fragment, key.error_boundary, key.node - (key.node > 0)});
    if (key.node == 0) continue;  // taking a key adds one to the node number
    View node = element("p", {});
    ASSERT_EQ(node.node()->key, key);
    const std::string text = to_string(key);
    EXPECT_EQ(write(node), "<p data-hk=\"" + text + "\"></p>");
    std::string marker;
    write_to_string(marker, [&](MarkupWriter& out) { append_closing_marker(out, key); });
    EXPECT_EQ(marker, "<!--hk=" + text + "-->");
  }
  std::string zero;
  // The all-zero key cannot come from building an element, so its marker is written directly.
  write_to_string(zero, [&](MarkupWriter& out) { append_closing_marker(out, HydrationKey{}); });
  EXPECT_EQ(zero, "<!--hk=0-0-0-0-->");
}

TEST_F(ViewTest, ShortValuesNearSpecialBytes) {
  // Eight to fifteen bytes are one whole group of eight and a rest of none to seven.
  for (std::size_t length = 8; length < 16; ++length) {
    // Near misses by a single bit: 0xa6 and 0xbc are '&' and '<' with the top bit set, '$' is next
    // to '&', '%' to the apostrophe, '=' to '<', '?' to '>' and '.' to '/'.
    for (char near : {'\xa6', '\xbc', '$', '%', '=', '?', '\x01', '\xff', '.'}) {
      std::string input(length, near);
      bool text_special = near == '\'' || near == '/';
      EXPECT_EQ(text_needs_escaping(input), text_special) << length << " " << int(near);
      EXPECT_FALSE(attribute_needs_escaping(input)) << length << " " << int(near);
      // The middle index is 4 to 7 for these lengths, so the quote sits in the first eight bytes,
      // among near misses that must not hide it.
      input[length / 2] = '"';
      EXPECT_TRUE(attribute_needs_escaping(input)) << length;
    }
  }
}

TEST_F(ViewTest, BuiltElements) {
  take_next_hydration_key();
  take_next_hydration_key();
  // The key attribute follows the given attributes, and a void element closes itself with no end
  // tag. Two keys are gone already, so this one gets 0-0-0-3.
  View link = element("link", {{"id", "bundle"}, {"href", "/pkg/tessel.css"}, {"rel", "stylesheet"}});
  EXPECT_EQ(write(link), R"(<link id="bundle" href="/pkg/tessel.css" rel="stylesheet" data-hk="0-0-0-3"/>)");

  // An empty value is written as the bare attribute name. The slash stays in the title but is
  // escaped in the child text, as the two contexts differ.
  View button = element("button", {{"disabled", ""}, {"title", R"(a "b" <c>/d)"}}, [] { return text("x/y"); });
  EXPECT_EQ(write(button),
            R"(<button disabled title="a &quot;b&quot; &lt;c&gt;/d" data-hk="0-0-0-4">x&#x2F;y</button>)");

  // Script and style contents are raw text in HTML, where a browser would not decode entities, so
  // they are written unchanged even though `escape` is true here.
  View script = element("script", {}, [] { return text("if (a < b && c) {}"); });
  EXPECT_EQ(write(script), R"(<script data-hk="0-0-0-5">if (a < b && c) {}</script>)");  // not escaped
  View style = element("style", {}, [] { return text("a > b {}"); });
  EXPECT_EQ(write(style), R"(<style data-hk="0-0-0-6">a > b {}</style>)");

  EXPECT_TRUE(is_void_element("meta"));
  EXPECT_TRUE(is_void_element("br"));
  EXPECT_FALSE(is_void_element("div"));
  EXPECT_FALSE(is_void_element("iframe"));
}

// A parent takes its key before its children, siblings left to right.
TEST_F(ViewTest, KeysFollowConstructionOrder) {
  // The component takes 1, the fragment 2, then p 3, its child b 4, the placeholder 5 and i 6. The
  // markers of the fragment and the component come after their contents, the inner one first. The
  // braces of ViewList matter: they evaluate left to right, which function arguments do not
  // promise.
  View tree = component([] {
    return fragment([] {
      return ViewList{
          element("p", {}, [] { return element("b", {}, [] { return text("1"); }); }),
          placeholder(),
          element("i", {}),
      };
    });
  });
  EXPECT_EQ(write(tree),
            R"(<p data-hk="0-0-0-3"><b data-hk="0-0-0-4">1</b></p><!--hk=0-0-0-5--><i data-hk="0-0-0-6"></i>)"
            "<!--hk=0-0-0-2--><!--hk=0-0-0-1-->");
  EXPECT_EQ(to_string(peek_hydration_key()), "0-0-0-6");
  write(tree);
  EXPECT_EQ(to_string(peek_hydration_key()), "0-0-0-6");  // writing takes no keys
}

TEST_F(ViewTest, FixedTextIsEscapedLikeText) {
  static constexpr FixedText plain("Tom and Jerry");
  static constexpr FixedText special("a<b & 'c'/d");
  // Whether a text needs escaping is known at compile time; rendering must still escape the one
  // that does.
  static_assert(plain.plain() && !special.plain());
  EXPECT_EQ(write(fixed_text(plain)), "Tom and Jerry");
  EXPECT_EQ(write(fixed_text(special)), "a&lt;b &amp; &#x27;c&#x27;&#x2F;d");
  // The two fixed texts above took no key, so the dynamic child gets the first.
  EXPECT_EQ(write(dynamic_child([] { return fixed_text(special); })),
            "<!>a&lt;b &amp; &#x27;c&#x27;&#x2F;d<!--hk=0-0-0-1-->");
  static constexpr Attribute quoted{"title", "say \"hi\""};
  // A slash leaves an attribute value plain, since it is only escaped in text.
  static_assert(!quoted.plain && Attribute{"class", "a/b"}.plain);
  static constexpr Attribute attributes[] = {quoted};
  EXPECT_EQ(write(element("p", attributes)), R"(<p title="say &quot;hi&quot;" data-hk="0-0-0-2"></p>)");
}

TEST_F(ViewTest, DynamicChild) {
  // The views in this test share one running counter, so the numbers go on from line to line. Text
  // content is preceded by `<!>` and followed by the child's marker.
  EXPECT_EQ(write(dynamic_child([] { return text("a<b"); })), "<!>a&lt;b<!--hk=0-0-0-1-->");
  EXPECT_EQ(write(dynamic_child([] { return text(""); })), "<!> <!--hk=0-0-0-2-->");  // empty text: one space
  EXPECT_EQ(write(dynamic_child([] { return View(); })), "<!--hk=0-0-0-3-->");        // no content
  // The dynamic child takes 4 before its content is built, so the hr inside gets 5. An element
  // gets no `<!>` in front.
  EXPECT_EQ(write(dynamic_child([] { return element("hr", {}); })), R"(<hr data-hk="0-0-0-5"/><!--hk=0-0-0-4-->)");
}

TEST_F(ViewTest, TemplateElement) {
  // Each {hk} becomes the key attribute right where it stands, with its leading space, not after
  // the other attributes as in a built element. Braces that name no slot are copied.
  static constexpr ViewTemplate markup =
      view_template(R"(<div{hk} class="a"><img src="x.png"{hk} class="b"/><p{hk}>{not a slot}</p></div>)");
  take_next_hydration_key();
  View view = template_element(markup);
  // All three keys are taken when the view is built, before anything is written.
  EXPECT_EQ(to_string(peek_hydration_key()), "0-0-0-4");  // root 2, then 3 and 4
  EXPECT_EQ(write(view), R"(<div data-hk="0-0-0-2" class="a"><img src="x.png" data-hk="0-0-0-3" class="b"/>)"
                         R"(<p data-hk="0-0-0-4">{not a slot}</p></div>)");
}

// A template decides once whether all its keys are small ones (below 100,
// the other numbers 0): each of its elements gets its own key either way.
TEST_F(ViewTest, TemplateKeysAcrossTheSmallOnes) {
  // Three elements take three keys: starting after 96 they end at 99, all small; starting after 97
  // the last is 100, just over the edge. The c element stands behind the children but still has
  // the third key.
  static constexpr ViewTemplate markup = view_template(R"(<a{hk}><b{hk}></b>{children}<c{hk}></c></a>)");
  struct Case {
    HydrationKey before;
    std::string_view markup;
  } cases[] = {
      {{0, 0, 0, 96}, R"(<a data-hk="0-0-0-97"><b data-hk="0-0-0-98"></b>x<c data-hk="0-0-0-99"></c></a>)"},
      {{0, 0, 0, 97}, R"(<a data-hk="0-0-0-98"><b data-hk="0-0-0-99"></b>x<c data-hk="0-0-0-100"></c></a>)"},
      {{2, 0, 3, 4}, R"(<a data-hk="2-0-3-5"><b data-hk="2-0-3-6"></b>x<c data-hk="2-0-3-7"></c></a>)"},
  };
  for (const Case& c : cases) {
    restore_hydration_key(c.before);
    View view = template_element(markup, [] { return fixed_text("x"); });
    EXPECT_EQ(write(view), c.markup) << to_string(c.before);
  }
}

// The same markup and keys as the elements built one by one: the template's
// elements take theirs before the children are built.
TEST_F(ViewTest, TemplateElementWithChildren) {
  static constexpr Attribute box[] = {{"class", "box"}};
  const std::string built = write(element("main", std::span<const Attribute>(), [] {
    return element("div", box, [] { return ViewList{text("a<b"), element("p", {})}; });
  }));
  // Both sides must start from the same counter for the strings to match. `built` is a string of
  // its own, so resetting the arena does not touch it.
  reset_hydration_keys();
  reset_render_arena();
  static constexpr ViewTemplate markup = view_template(R"(<main{hk}><div class="box"{hk}>{children}</div></main>)");
  const std::string templated = write(template_element(markup, [] { return ViewList{text("a<b"), element("p", {})}; }));
  EXPECT_EQ(templated, built);
  EXPECT_EQ(templated, R"(<main data-hk="0-0-0-1"><div class="box" data-hk="0-0-0-2">a&lt;b)"
                       R"(<p data-hk="0-0-0-3"></p></div></main>)");
}

TEST_F(ViewTest, SuspenseMarkers) {
  // The region's one key appears in both of its markers, and the text between them takes none.
  View region = async_region([] { return text("later"); });
  EXPECT_EQ(write(region), "<!--suspense-open-0-0-0-1-->later<!--suspense-close-0-0-0-1-->");
}

TEST_F(ViewTest, ArenaGrowsBeyondItsFirstBlock) {
  View list = fragment([] {
    // The source strings are temporaries, gone before the list is written, so the text has to come
    // from the arena's copies; the first must survive the second being added.
    return ViewList{text(arena_copy(std::string(20000, 'a'))), text(arena_copy(std::string(40000, 'b')))};
  });
  EXPECT_EQ(write(list), std::string(20000, 'a') + std::string(40000, 'b') + "<!--hk=0-0-0-1-->");
}

}  // namespace
}  // namespace tessel::render
