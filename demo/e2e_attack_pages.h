#pragma once
// Pages that attack the bridge as a hostile document would, for the end-to-end tests:
// documents with an opaque origin at a start-origin address, a start-origin page inside
// a frame of another site, a site page that leaves for another site while the shell
// still writes to it, and a frame that floods the shell with refused messages. What
// the hostile pages receive is recorded on the other origin for the tests to read.
#include <httplib.h>

#include <string>

namespace cvl::demo {

// `site` serves the start origin `site_origin`; `other` serves `other_origin`.
void ServeAttackPages(httplib::Server& site, httplib::Server& other, const std::string& site_origin,
                      const std::string& other_origin);

}  // namespace cvl::demo
