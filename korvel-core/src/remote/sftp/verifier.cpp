/*
 * Turns a host key into a verdict. Every key passes when insecure is set, and certificates or a
 * missing known_hosts file give Unknown. Otherwise the known_hosts entry for host and port
 * decides, and a failed lookup counts as not listed.
 */
#include "korvel_core/remote/sftp/verifier.hpp"

#include "korvel_core/remote/sftp/address.hpp"
#include "korvel_core/remote/sftp/known_hosts.hpp"

namespace korvel_core::remote::sftp {

Verdict Verifier::check_host_key(const HostKey& key) const {
  if (insecure) return Verdict::Accepted;
  if (key.certificate || !known_hosts) return Verdict::Unknown;
  // OpenSSH writes an IPv6 host without its brackets ("::1", "[::1]:2222").
  const auto text = known_hosts::host_text(bare_host(host), port);
  switch (known_hosts::lookup_file(*known_hosts, text, key.blob)) {
    case known_hosts::Answer::Listed: return Verdict::Accepted;
    case known_hosts::Answer::Changed: return Verdict::Changed;
    case known_hosts::Answer::NotListed:
    case known_hosts::Answer::Failed: break;
  }
  return Verdict::Unknown;
}

}  // namespace korvel_core::remote::sftp
