wrk.method = "POST"
wrk.body = "locale=en"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
