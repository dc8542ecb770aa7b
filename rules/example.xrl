# Example switchback rules: version, domain (a leading "." also covers subdomains), the number of
# captures, and a pattern anchored at the text after the host (its port skipped).
2, .example.com, 1, /articles\?id=([0-9]+)
2, example.org, 1, /(%7E[a-z]+)/
2, .redirect.example.net, 1, /r\?u=([^&"]+)
