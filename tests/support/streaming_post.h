// A POST whose reply body is handed to `receive` piece by piece as it
// arrives (returning false leaves the connection).
#pragma once

#include <httplib.h>

#include <string>

namespace testsupport {

inline httplib::Result postReceiving(httplib::Client& c, const std::string& path, const httplib::Headers& headers,
                                     const std::string& body, const std::string& contentType,
                                     httplib::ContentReceiver receive) {
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.headers = headers;
  req.body = body;
  req.set_header("Content-Type", contentType);
  req.content_receiver = [receive = std::move(receive)](const char* data, size_t n, uint64_t, uint64_t) {
    return receive(data, n);
  };
  return c.send(req);
}

}  // namespace testsupport
