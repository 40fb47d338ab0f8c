/*
 * Queries the pairing page's /state over loopback HTTP, and any failure yields an empty state.
 */
#include "tests/e2e/page.h"

#include "base/http.h"

namespace e2e {

StateView PageState() {
  base::http::Client c({});
  auto r = c.Do(base::Context(), {.method = "GET", .url = "http://127.0.0.1:47821/state", .headers = {}, .body = ""});
  if (!r || r->status != 200) return {};
  auto v = base::json::Decode<StateView>(r->body);
  return v ? *v : StateView{};
}

StateView AwaitWaiting() {
  StateView v;
  // Makes up to 2000 requests with no delay between them and stops at the first "waiting".
  for (int i = 0; i < 2000 && v.Status != "waiting"; ++i) v = PageState();
  return v;
}

}  // namespace e2e
