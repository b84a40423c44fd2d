vcl 4.1;

# Varnish in front of Apache + zipcgi (run-cache-e2e fills in the port).
backend zipcgi {
    .host = "127.0.0.1";
    .port = "@BACKEND_PORT@";
}

sub vcl_backend_response {
    # zipcgi sends validators but no Cache-Control: the site decides how
    # long an answer stays fresh. Here 5 s (time enough for a second request
    # on a busy machine), and an hour more in which a stale copy is kept
    # only to be revalidated (If-None-Match) and never sent unasked.
    if (bereq.url ~ "(?i)\.zip(\?|$)") {
        set beresp.ttl = 5s;
        set beresp.grace = 0s;
        set beresp.keep = 1h;
        return (deliver);
    }
}
