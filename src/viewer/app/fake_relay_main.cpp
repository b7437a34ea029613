// The tests' relay on loopback as a program of its own, for the viewer
// page's browser test: it serves the room of the host whose data folder it
// is given, writes its authority to ca.pem in the work folder, prints its
// base on standard output, and runs until its standard input closes.
//
//   qm_viewer_fake_relay HOST_DATA_FOLDER WORK_FOLDER

#include <iostream>
#include <string>

#include "core/base/files.h"
#include "net/relay/fake_relay_test.h"
#include "net/store/store.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  if (argc != 3) {
    std::cerr << "usage: qm_viewer_fake_relay HOST_DATA_FOLDER WORK_FOLDER\n";
    return 2;
  }
  std::string room, secret;
  {
    // The host's room and secret; the store is let go before the host opens it.
    auto store = store::Store::Open(argv[1]);
    if (!store) {
      std::cerr << store.error().message() << "\n";
      return 1;
    }
    room = (*store)->Room();
    secret = (*store)->RelaySecret();
  }
  const auto cert = web::testing::TestCert::Make();
  relay::testing::FakeRelay relay(room, secret, cert);
  if (!base::WriteFileAtomic(std::filesystem::path(argv[2]) / "ca.pem", cert.ca_pem)) return 1;
  std::cout << relay.base() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
