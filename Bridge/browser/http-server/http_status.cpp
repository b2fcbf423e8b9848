/*
 * Maps a status code to its reason phrase through one stateless switch. Each phrase is a string
 * literal, so the returned view stays valid for the whole run and can be kept without a copy.
 */
#include "Bridge/browser/http-server/http_status.h"

namespace vantorix::service {

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    // A new status code needs its own case above, or it gets this word.
    default:
      return "Unknown";
  }
}

}  // namespace vantorix::service
