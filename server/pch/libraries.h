// The library headers most translation units parse, precompiled once for the
// whole build when QUILLMAR_PCH is on (see the top CMakeLists.txt): Asio's
// coroutines and sockets (core/task.h brings them into nearly every file),
// Beast's HTTP/1.1 parser, nghttp2 and the JSON library. Only headers that
// stand on their own and change nothing by being there belong here; every
// file still includes what it uses, and builds without this header (with
// ccache, or QUILLMAR_PCH=OFF) check that it does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/container/small_vector.hpp>
#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>
