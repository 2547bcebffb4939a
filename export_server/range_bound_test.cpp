// Range headers against the export service's HTTP server: every answer is
// within the body and its part heads, whatever the header asks.
#include "export_server/range_bound.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "export_server/request_server.h"

namespace exporting {
namespace {

// Every Content-Range that the cases expect ends in /1000, this size.
constexpr size_t kBodySize = 1000;

// The parts "first-last" repeated `count` times, each `step` bytes on.
std::string spaced_parts(size_t count, size_t length, size_t step) {
  // For example, count 3, length 1 and step 2 give "bytes=0-0,2-2,4-4". Parts with a step greater
  // than their length neither touch nor overlap, so none are merged.
  std::string text = "bytes=";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(i * step) + "-" + std::to_string(i * step + length - 1);
  }
  return text;
}

// The parts of `count` single bytes `step` apart, from the first.
std::vector<std::pair<size_t, size_t>> parts_of(size_t count, size_t step) {
  std::vector<std::pair<size_t, size_t>> found;
  // These are the single-byte parts that spaced_parts gives with length 1.
  for (size_t i = 0; i < count; ++i) found.emplace_back(i * step, i * step);
  return found;
}

std::string repeated(const std::string& part, size_t count) {
  // For example, ("0-", 2) gives "bytes=0-,0-".
  std::string text = "bytes=" + part;
  for (size_t i = 1; i < count; ++i) text += "," + part;
  return text;
}

// The parts of a multipart/byteranges body, by their Content-Range, each
// checked against the body's bytes.
std::vector<std::pair<size_t, size_t>> multipart_parts(const std::string& answer,
                                                       const std::string& body) {
  std::vector<std::pair<size_t, size_t>> found;
  const std::string mark = "Content-Range: bytes ";
  // Each part's Content-Range gives its bounds, the part's bytes start after the blank line that
  // ends its headers, and the search goes on past those bytes.
  for (size_t at = answer.find(mark); at != std::string::npos; at = answer.find(mark, at)) {
    size_t first = 0;
    size_t last = 0;
    EXPECT_EQ(std::sscanf(answer.c_str() + at + mark.size(), "%zu-%zu/", &first, &last), 2);
    at = answer.find("\r\n\r\n", at) + 4;
    // The answered bytes must equal the body's at the same offsets.
    EXPECT_EQ(answer.compare(at, last - first + 1, body, first, last - first + 1), 0);
    found.emplace_back(first, last);
    at += last - first + 1;
  }
  return found;
}

TEST(RangeBound, AnAnswerHoldsEachByteOfTheBodyOnceAtMost) {
  std::string body;
  // These are printable bytes from '!' to '~' that vary with the offset, so a part taken from the
  // wrong place fails the comparison.
  for (size_t i = 0; i < kBodySize; ++i) body += static_cast<char>('!' + i * 7 % 94);
  RequestServer server;
  server.Get("/body", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop_serving, so it runs on its own thread.
  std::thread listening([&] { EXPECT_TRUE(server.listen_after_bind()); });

  using Parts = std::vector<std::pair<size_t, size_t>>;
  const struct {
    const char* name;
    std::string range;
    int status;
    const char* content_range;  // of the answer; "" when it has none
    size_t size;                // the body's bytes answered
    Parts parts;                // of a multipart answer
  } cases[] = {
      {"one part", "bytes=10-19", 206, "bytes 10-19/1000", 10, {}},
      {"the last bytes", "bytes=-10", 206, "bytes 990-999/1000", 10, {}},
      {"more last bytes than the body has", "bytes=-5000", 206, "bytes 0-999/1000", 1000, {}},
      {"to the end", "bytes=990-", 206, "bytes 990-999/1000", 10, {}},
      {"a part cut at the end", "bytes=995-5000", 206, "bytes 995-999/1000", 5, {}},
      {"past the end", "bytes=1000-", 416, "bytes */1000", 0, {}},
      {"far past the end", "bytes=5000-6000", 416, "bytes */1000", 0, {}},
      {"no last bytes", "bytes=-0", 416, "bytes */1000", 0, {}},
      {"a part past the end beside one within", "bytes=5000-,0-9", 206, "bytes 0-9/1000", 10, {}},
      {"the first byte after the last (the library's own)", "bytes=9-0", 416, "", 0, {}},
      {"overlapping parts", "bytes=0-499,250-749,500-999", 206, "bytes 0-999/1000", 1000, {}},
      {"parts that touch", "bytes=0-9,10-19", 206, "bytes 0-19/1000", 20, {}},
      {"0- repeated", repeated("0-", kMostRangeParts), 206, "bytes 0-999/1000", 1000, {}},
      {"-1000 repeated", repeated("-1000", kMostRangeParts), 206, "bytes 0-999/1000", 1000, {}},
      {"0- repeated past the bound", repeated("0-", 1000), 200, "", 1000, {}},
      {"two parts apart, out of order", "bytes=20-29,0-9", 206, "", 20, {{0, 9}, {20, 29}}},
      {"the most parts", spaced_parts(kMostRangeParts, 1, 2), 206, "", kMostRangeParts,
       parts_of(kMostRangeParts, 2)},
      {"one part more", spaced_parts(kMostRangeParts + 1, 1, 2), 200, "", 1000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", port);
    const auto answer = client.Get("/body", {{"Range", c.range}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.content_range);
    // Every answer, refusals included, must state its true length.
    EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(answer->body.size()));
    if (!c.parts.empty()) {
      // rfind at position 0 checks that the type starts with multipart/byteranges.
      EXPECT_EQ(answer->get_header_value("Content-Type").rfind("multipart/byteranges", 0), 0u);
      const Parts found = multipart_parts(answer->body, body);
      EXPECT_EQ(found, c.parts);
      size_t size = 0;
      for (const auto& [first, last] : found) size += last - first + 1;
      EXPECT_EQ(size, c.size);
    } else if (c.status == 200) {
      EXPECT_EQ(answer->body, body);
    } else {
      EXPECT_EQ(answer->body.size(), c.size);
      size_t first = 0;
      // For a single-part 206, the expected first byte is read back from the expected
      // Content-Range and the body is compared with that slice. An empty 416 has nothing to
      // compare.
      if (c.size > 0 && std::sscanf(c.content_range, "bytes %zu-", &first) == 1) {
        EXPECT_EQ(answer->body, body.substr(first, c.size));
      }
    }
  }
  // Stopping ends the loop, so listen_after_bind returns and the thread can be joined.
  server.stop_serving();
  listening.join();
}

}  // namespace
}  // namespace exporting
