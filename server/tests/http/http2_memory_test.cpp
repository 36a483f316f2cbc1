// The memory of an HTTP/2 session: a session that is parked between requests
// and woken again answers byte for byte as one that never was, and while
// parked its structure takes no memory.
#include "http/http2_memory.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::http::h2 {
namespace {

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string drain(nghttp2_session* session) {
  std::string out;
  const uint8_t* data = nullptr;
  ssize_t n;
  while ((n = nghttp2_session_mem_send(session, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
  return out;
}

// A server session that answers every request with its path and the value
// of its "x-token" field. With `own_memory` it lives on a SessionMemory and,
// as the connection does, wakes it before every call.
class TestServer {
 public:
  explicit TestServer(bool own_memory) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    if (own_memory) {
      memory_.setting_up(true);
      nghttp2_session_server_new3(&session_, callbacks, this, nullptr, memory_.allocator());
      memory_.setting_up(false);
    } else {
      nghttp2_session_server_new(&session_, callbacks, this);
    }
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200}};
    nghttp2_submit_settings(session(), NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~TestServer() { nghttp2_session_del(session()); }

  // Takes the client's bytes; gives what the session sends back.
  std::string exchange(std::string_view in) {
    nghttp2_session_mem_recv(session(), reinterpret_cast<const uint8_t*>(in.data()), in.size());
    return drain(session());
  }
  SessionMemory& memory() { return memory_; }
  // The session's structure, without waking it.
  const void* structure() const { return session_; }

 private:
  nghttp2_session* session() {
    memory_.wake();
    return session_;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<TestServer*>(user);
    std::string n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":path" || n == "x-token") {
      self->requests_[frame->hd.stream_id][n] = std::string(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<TestServer*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& request = self->requests_[frame->hd.stream_id];
    self->bodies_[frame->hd.stream_id] = "hello " + request[":path"];
    static const std::string STATUS = ":status", OK = "200", TYPE = "content-type", TEXT = "text/plain",
                             BY = "x-served-by", TEST = "quillmar-test", ECHO = "x-echo";
    const nghttp2_nv fields[] = {field(STATUS, OK), field(TYPE, TEXT), field(BY, TEST), field(ECHO, request["x-token"])};
    nghttp2_data_provider provider{};
    provider.source.ptr = &self->bodies_[frame->hd.stream_id];
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* body = static_cast<std::string*>(source->ptr);
      const size_t n = std::min(length, body->size());
      std::copy_n(body->data(), n, buf);
      body->erase(0, n);
      if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session, frame->hd.stream_id, fields, std::size(fields), &provider);
    return 0;
  }

  SessionMemory memory_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::map<std::string, std::string>> requests_;
  std::map<int32_t, std::string> bodies_;
};

class TestClient {
 public:
  struct Answer {
    std::map<std::string, std::string> fields;
    std::string data;
    bool closed = false;
  };

  TestClient() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          static_cast<TestClient*>(user)->answers_[frame->hd.stream_id].fields[std::string(
              reinterpret_cast<const char*>(name), namelen)] = std::string(reinterpret_cast<const char*>(value), valuelen);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
          static_cast<TestClient*>(user)->answers_[id].data.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           [](nghttp2_session*, int32_t id, uint32_t, void* user) {
                                                             static_cast<TestClient*>(user)->answers_[id].closed = true;
                                                             return 0;
                                                           });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~TestClient() { nghttp2_session_del(session_); }

  int32_t request(const std::string& path, const std::string& token) {
    static const std::string METHOD = ":method", GET = "GET", SCHEME = ":scheme", HTTP = "http", AUTHORITY = ":authority",
                             HOST = "127.0.0.1", PATH = ":path", TOKEN = "x-token";
    const nghttp2_nv fields[] = {field(METHOD, GET), field(SCHEME, HTTP), field(AUTHORITY, HOST), field(PATH, path),
                                 field(TOKEN, token)};
    return nghttp2_submit_request(session_, nullptr, fields, std::size(fields), nullptr, nullptr);
  }
  std::string out() { return drain(session_); }
  ssize_t in(std::string_view bytes) {
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  const Answer& answer(int32_t id) { return answers_[id]; }

 private:
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Answer> answers_;
};

bool resident(const void* p) {
  unsigned char present = 0;
  auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
  EXPECT_EQ(mincore(reinterpret_cast<void*>(page), 4096, &present), 0);
  return (present & 1) != 0;
}

TEST(SessionMemoryTest, ParkedSessionCarriesOnAsOneNeverParked) {
  // Both servers take the same bytes; the first is parked after every
  // answer. The header tables of both sides are carried across (the token
  // is sent as an index after the first request), so any word restored
  // wrong shows in the bytes, or in what the client reads from them.
  TestServer parked(true);
  TestServer plain(false);
  TestClient client;
  ASSERT_EQ(reinterpret_cast<uintptr_t>(parked.structure()) % 4096, 0u) << "the session is not a block of its own";
  const std::string token(200, 't');
  std::string from_client;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string path = "/round/" + std::to_string(round);
    int32_t id = client.request(path, token);
    from_client += client.out();
    std::string answer = parked.exchange(from_client);
    EXPECT_EQ(answer, plain.exchange(from_client));
    ASSERT_GE(client.in(answer), 0);
    const auto& got = client.answer(id);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.data, "hello " + path);
    EXPECT_EQ(got.fields.at(":status"), "200");
    EXPECT_EQ(got.fields.at("x-served-by"), "quillmar-test");
    EXPECT_EQ(got.fields.at("x-echo"), token);
    from_client = client.out();

    ASSERT_TRUE(resident(parked.structure()));
    parked.memory().park();
    EXPECT_TRUE(parked.memory().parked());
    EXPECT_FALSE(resident(parked.structure()));
  }
}

TEST(SessionMemoryTest, BlocksKeepTheirBytesThroughParkingAndGrowing) {
  // The session's blocks as nghttp2 asks for them: its tables at its start
  // (the small ones share a block), a frame buffer, later ones of both kinds.
  struct Case {
    size_t size;
    bool at_start;
  };
  const std::vector<Case> cases{{2928, true}, {1024, true}, {1024, true}, {4096, true},
                                {16394, true}, {100, false}, {1500, false}, {5000, false}};
  SessionMemory memory;
  nghttp2_mem* mem = memory.allocator();
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (const Case& c : cases) {
    memory.setting_up(c.at_start);
    auto* p = static_cast<unsigned char*>(mem->calloc(1, c.size, mem->mem_user_data));
    memory.setting_up(false);
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << c.size << " at " << i;
    // Runs of bytes and of zeros, as structures have.
    for (size_t i = 0; i < c.size; ++i) p[i] = (i / 24) % 3 == 0 ? 0 : static_cast<unsigned char>(i * 7 + c.size);
    blocks.emplace_back(p, c.size);
  }
  auto intact = [&](size_t i) {
    const auto [p, size] = blocks[i];
    for (size_t j = 0; j < size; ++j) {
      if (p[j] != ((j / 24) % 3 == 0 ? 0 : static_cast<unsigned char>(j * 7 + size))) return false;
    }
    return true;
  };
  for (int round = 0; round < 2; ++round) {
    memory.used();
    memory.park();
    memory.wake();
    for (size_t i = 0; i < blocks.size(); ++i) {
      // A frame buffer's bytes are dead once the session is parked.
      if (blocks[i].second < 16 * 1024) {
        EXPECT_TRUE(intact(i)) << blocks[i].second;
      }
    }
  }
  // Grown, a shared table moves with its bytes; the block it leaves stays
  // with the other tables.
  const size_t grown = 6000;
  auto* moved = static_cast<unsigned char*>(mem->realloc(blocks[1].first, grown, mem->mem_user_data));
  ASSERT_NE(moved, nullptr);
  blocks[1].first = nullptr;
  for (size_t j = 0; j < 1024; ++j) {
    ASSERT_EQ(moved[j], (j / 24) % 3 == 0 ? 0 : static_cast<unsigned char>(j * 7 + 1024)) << j;
  }
  EXPECT_TRUE(intact(0));
  EXPECT_TRUE(intact(2));
  mem->free(moved, mem->mem_user_data);
  for (auto [p, size] : blocks) mem->free(p, mem->mem_user_data);
}

}  // namespace
}  // namespace quillmar::http::h2
