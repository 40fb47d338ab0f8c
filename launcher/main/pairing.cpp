/*
 * Runs the pairing phase. A stored device login ends it at once. Otherwise it builds a pairing
 * session wired to save the device login and the tunnel key and to describe this machine. The
 * session is shown through the local page server and run until it yields a device or the context
 * ends. The page server is made on the first pass and kept, and later passes only hand it the new
 * session.
 */
#include <unistd.h>

#include <climits>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "launcher/datadir/datadir.h"
#include "launcher/keys/buildinfo.h"
#include "launcher/main/program.h"
#include "launcher/main/support.h"
#include "launcher/pair/pair.h"
#include "launcher/pairui/pairui.h"
#include "shared/creds/creds.h"
#include "shared/netif/netif.h"
#include "shared/secretstore/secretstore.h"

namespace launcher {

// A failed adapter listing still returns the host, OS and version fields.
pair::Machine machineInfo() {
  pair::Machine m;
  m.Hostname = hostName();
  m.OS = osName();
  m.LauncherVersion = std::string(buildinfo::Version());
  auto adapters = netif::List();
  if (!adapters) return m;
  for (const netif::Adapter& a : *adapters) {
    // One adapter may yield several entries, and each one gets that adapter's WiFi flag.
    for (const proto::Adapter& w : netif::Proto({a})) {
      pair::Adapter pa;
      // Assigns the shared proto::Adapter fields through the base-class reference; WiFi is the
      // only field added beyond them.
      static_cast<proto::Adapter&>(pa) = w;
      pa.WiFi = a.WiFi;
      m.Adapters.push_back(std::move(pa));
    }
  }
  return m;
}

bool program::ensurePaired(const base::Context& ctx) {
  const std::string credPath = datadir::Path(dataDir, datadir::kDeviceCred);
  auto stored = creds::Load(credPath);
  if (stored) return true;
  // A missing secret is the ordinary unpaired case and goes unlogged; any other load error is
  // logged and pairing writes over it.
  if (!base::Is(stored.error(), secretstore::ErrNoSecret)) {
    base::Logf("stored login unreadable ({}): pairing again", stored.error().message());
  }
  if (supabaseURL.empty() || anonKey.empty()) {
    base::Log("not paired, and no Supabase URL / anon key configured (-supabase, -anon-key): can't pair");
    return false;
  }

  auto client = std::make_shared<pair::Client>();
  client->URL = supabaseURL;
  client->AnonKey = anonKey;
  client->Clock = pairingClock ? pairingClock : base::SystemClock();
  auto session = std::make_shared<pair::Session>();
  session->Client = client;
  // The function itself is stored, so the machine is described when the session asks, not now.
  session->Machine = machineInfo;
  session->Save = [credPath](const creds::Device& d) { return creds::Save(credPath, d); };
  const std::string keyPath = datadir::Path(dataDir, datadir::kTunnelKey);
  session->SaveTunnelKey = [keyPath](const std::string& key) { return secretstore::File{keyPath}.Save(key); };

  // After a revocation the existing page server is reused and only its session is swapped.
  if (ui) {
    ui->SetSession(pairui::SessionOf(session));
  } else {
    ui = std::make_shared<pairui::Server>(pairui::SessionOf(session), machineInfo);
    ui->Port = pagePort;
    // The page server lives as long as the process; a failure to serve is
    // logged and pairing goes on without the page.
    uiTask_ = std::jthread([srv = ui] {
      base::Error err = srv->ListenAndServe();
      if (err && !base::Is(err, pairui::ErrServerClosed)) base::Logf("pairing window page: {}", err.message());
    });
  }
  base::Logf("not paired yet: open the Halvora Edge window (launcher window), or http://127.0.0.1:{}/", pagePort);

  // Blocks until the session yields a device, fails, or ctx ends.
  auto device = session->Run(ctx);
  if (device) {
    base::Logf("paired: production {}, edge PC {} ({})", device->ProductionID, device->EdgePCID, device->Name);
    return true;
  }
  // A stop ends pairing without an error line.
  if (ctx.Done()) return false;
  base::Logf("pairing: {}", device.error().message());
  return false;
}

}  // namespace launcher
