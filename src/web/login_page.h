// The login page, the login itself and the logout.
#pragma once

#include "web/pages.h"

// GET /login: the form, its CSRF token the pre-login cookie's HMAC.
PageResponse loginForm(const PageRequest& request, Sessions& sessions);
// POST /login: the password checked (on a worker, at most two at once), a
// new session and a redirect to where the user was going.
PageResponse logIn(const PageRequest& request, Sessions& sessions);
// POST /logout: the session ends; then the login page, or in token mode
// the page that asks for the link again.
PageResponse logOut(const PageRequest& request, Sessions& sessions);
