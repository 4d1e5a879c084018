// The web console: the built front-end tree compiled into the program, and a
// static-file handler over a file tree.
#pragma once

#include <string_view>

#include "http/router.h"
#include "util/embed.h"

namespace telvaro::web {

// The files of web/dist, with paths relative to it ("index.html",
// "assets/app.js"). Empty when the front-end was not built.
util::FileTree DistTree();

// The content type of a file, chosen by its extension; "application/octet-stream"
// when the extension is unknown.
std::string_view ContentTypeFor(std::string_view path);

// Whether `name` is a valid path inside a tree: "/"-separated elements, none
// of them empty, "." or ".." (so no leading or trailing slash).
bool validTreePath(std::string_view name);

// A static-file server over `tree` (which must outlive the handler). For GET
// and HEAD:
//  - a file is served with the content type of its extension; a single byte
//    range ("Range: bytes=a-b", "a-", "-n") is answered 206 with
//    Content-Range, an unsatisfiable one 416; every file carries a strong
//    ETag of its content, a matching If-None-Match is answered 304 without
//    a body, and an If-Range that does not match serves the whole file;
//  - a path naming ".../index.html" is redirected (301) to its directory;
//  - a directory without a trailing slash is redirected (301) to the path
//    with one; with one, its index.html is served, or a listing when it has
//    none;
//  - anything else is a plain-text 404.
// Other methods get 405.
http::Handler StaticHandler(const util::FileTree& tree);

}  // namespace telvaro::web
