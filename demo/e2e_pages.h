#pragma once
// Pages the end-to-end tests and the start-up comparison open: a page that reports its
// hello reply in the window title, and pages that post from places the shell must
// refuse (a frame of another origin, a frame that navigated away, a top-level page of
// another origin).
#include <httplib.h>

#include <string>

namespace cvl::demo {

// `site` serves the start origin `site_origin`; `other` serves `other_origin`, a
// different origin on loopback.
void ServeE2ePages(httplib::Server& site, httplib::Server& other, const std::string& site_origin,
                   const std::string& other_origin);

}  // namespace cvl::demo
