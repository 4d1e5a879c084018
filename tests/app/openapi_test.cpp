// GET /api/openapi.json against the running App's router: every registered
// route (method and pattern) is documented and nothing else is, and every
// "$ref" of the document points at something it holds. The answers
// themselves are checked against the document's schemas by
// tests/openapi/answers.py on the built program.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "http/router.h"

namespace {

using namespace telvaro::testing;

// "/api/devices/:uuid" → "/api/devices/{uuid}", the document's form.
std::string documentPath(const std::string& pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' && i > 0 && pattern[i - 1] == '/') {
      const std::size_t end = pattern.find('/', i);
      const std::size_t stop = end == std::string::npos ? pattern.size() : end;
      out += "{" + pattern.substr(i + 1, stop - i - 1) + "}";
      i = stop;
      continue;
    }
    out += pattern[i++];
  }
  return out;
}

// Every "$ref" below `j` that does not name a member of `doc`.
void danglingRefs(const Json& doc, const Json& j, std::set<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == "$ref" && v.is_string()) {
        const std::string ref = v.get<std::string>();
        if (ref.rfind("#/", 0) != 0 || !doc.contains(Json::json_pointer(ref.substr(1)))) out.insert(ref);
      } else {
        danglingRefs(doc, v, out);
      }
    }
  } else if (j.is_array()) {
    for (const auto& v : j) danglingRefs(doc, v, out);
  }
}

TEST_F(AppTest, OpenAPIDocumentCoversExactlyTheRouteTable) {
  start();
  HttpReply r = raw("GET", "/api/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  auto doc = telvaro::util::Parse(r.body);
  ASSERT_TRUE(doc.ok()) << r.body.substr(0, 200);
  EXPECT_EQ((*doc)["openapi"], "3.1.0");

  std::set<std::string> registered, documented;
  for (const auto& route : app_->Router()->Routes())
    registered.insert(route.method + " " + documentPath(route.pattern));
  for (const auto& [path, item] : (*doc)["paths"].items())
    for (const auto& [method, op] : item.items()) {
      if (method == "parameters" || method == "summary" || method == "description") continue;
      std::string upper = method;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      documented.insert(upper + " " + path);
      // Every path parameter of the pattern is declared.
      for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
        const std::string name = path.substr(open + 1, path.find('}', open) - open - 1);
        bool declared = false;
        for (const auto& p : op.value("parameters", Json::array()))
          declared = declared || (p.value("in", "") == "path" && p.value("name", "") == name);
        EXPECT_TRUE(declared) << method << " " << path << " does not declare {" << name << "}";
      }
      EXPECT_TRUE(op.contains("responses")) << method << " " << path;
    }

  std::set<std::string> undocumented, stale;
  for (const auto& k : registered)
    if (!documented.count(k)) undocumented.insert(k);
  for (const auto& k : documented)
    if (!registered.count(k)) stale.insert(k);
  EXPECT_TRUE(undocumented.empty()) << "registered but not documented: " << ::testing::PrintToString(undocumented);
  EXPECT_TRUE(stale.empty()) << "documented but not registered: " << ::testing::PrintToString(stale);
  EXPECT_GT(registered.size(), 70u);

  std::set<std::string> dangling;
  danglingRefs(*doc, *doc, dangling);
  EXPECT_TRUE(dangling.empty()) << ::testing::PrintToString(dangling);
}

}  // namespace
