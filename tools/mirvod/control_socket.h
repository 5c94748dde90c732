#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "data_dir_names.h"
#include "result.h"

namespace mirvo::service {

// The service's local control socket: a Unix socket, mode 0660 with the
// service's group, that hands every connection the state text and closes
// it. It reads nothing from its peers, so nothing reaching it can change
// the service.
class ControlSocket {
 public:
  using Text = std::function<std::string()>;
  // Serving on `path`, or the reason it cannot, also when another service
  // already answers there.
  static Result<std::unique_ptr<ControlSocket>> open(const std::filesystem::path &path, Text text);
  ~ControlSocket();  // stops serving and removes the socket
  ControlSocket(const ControlSocket &) = delete;
  ControlSocket &operator=(const ControlSocket &) = delete;

 private:
  ControlSocket(std::filesystem::path path, int listener, Text text);
  void serve();
  std::filesystem::path path_;
  int listener_;
  Text text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The text a running service hands out on `path`, or the reason there is
// none (no service answers, it answers too slowly or too much).
Result<std::string> read_control_socket(const std::filesystem::path &path);

using store::kControlSocketName;

}  // namespace mirvo::service
