#pragma once
// Runs handler coroutines to completion in tests, without any socket.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "front.hpp"

using namespace tavelo;

// Completes aw on a private io_context and returns its result (rethrowing its exception).
template <class T>
T runAwaitable(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

// A request from this PC (peer 127.0.0.1) whose body reader serves body through the limit,
// counting how often it was asked.
inline Request fakeRequest(std::string method, std::string path, std::string host,
                           std::string body = "", int* bodyReads = nullptr) {
    Request r;
    r.peer = 0x7F000001;
    r.method = std::move(method);
    r.rawPath = path;
    r.path = path;
    r.host = std::move(host);
    auto q = r.path.find('?');
    if (q != std::string::npos) {
        r.rawQuery = r.path.substr(q + 1);
        r.rawPath = r.path = r.path.substr(0, q);
    }
    r.readBody = [body = std::move(body),
                  bodyReads](std::size_t limit) -> boost::asio::awaitable<BodyRead> {
        if (bodyReads) ++*bodyReads;
        BodyRead b;
        b.outcome = body.size() > limit ? BodyRead::Outcome::tooLarge : BodyRead::Outcome::ok;
        if (b.ok()) b.bytes = body;
        co_return b;
    };
    return r;
}

// Runs handler on req and returns the answer.
inline Response call(const Handler& handler, Request& req) {
    Response res;
    runAwaitable(handler(res, req));
    return res;
}
