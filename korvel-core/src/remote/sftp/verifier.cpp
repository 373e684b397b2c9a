#include "korvel_core/remote/sftp/verifier.hpp"

#include "korvel_core/remote/sftp/address.hpp"
#include "korvel_core/remote/sftp/known_hosts.hpp"

namespace korvel_core::remote::sftp {

bool Verifier::check_host_key(const HostKey& key) const {
  if (insecure) return true;
  if (key.certificate || !known_hosts) return false;
  // OpenSSH writes an IPv6 host without its brackets ("::1", "[::1]:2222").
  const auto text = known_hosts::host_text(bare_host(host), port);
  return known_hosts::lookup_file(*known_hosts, text, key.blob) == known_hosts::Answer::Listed;
}

}  // namespace korvel_core::remote::sftp
