// halvora-window: the pairing window with its WebKitGTK web view, as a
// program of its own so that the always-on service never loads the toolkit.
// `halvora-launcher window` hands over to it.
#include <fmt/format.h>

#include "base/log.h"
#include "launcher/window/window.h"

int main(int argc, char**) {
  if (argc != 1) base::Fatal("usage: halvora-window (it takes no arguments)");
  if (base::Error err = window::Run(fmt::format("http://127.0.0.1:{}/", window::kPagePort))) base::Fatal(err.message());
  return 0;
}
