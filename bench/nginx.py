"""nginx on loopback for the bench scripts.

  ca, crt, key = nginx.certs(work)
  server = nginx.start(work, www, crt, key, h2=port, h1=port + 1)
  ...
  nginx.stop(server)

One nginx process (no master, one worker) serves the folder root on
127.0.0.1 at each port asked for: HTTPS offering HTTP/2 by ALPN (h2), HTTPS
with HTTP/1.1 only (h1) and plain HTTP (http). Every file it writes
(configuration, PID, logs, temporary folders) goes into the folder d.
"""
import os
import signal
import socket
import subprocess
import sys
import time


def _run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def certs(d):
    """A test CA and a server certificate it signs for 127.0.0.1 and
    localhost, made in d: the paths of the CA, the certificate and its key."""
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, crt = (os.path.join(d, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key, "-out", ca,
         "-days", "2", "-subj", "/CN=quelt bench CA")
    _run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    _run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
         "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext)
    return ca, crt, key


def start(d, root, crt=None, key=None, h2=None, h1=None, http=None,
          logged=False, locations=None):
    """Starts nginx serving root and gives back its process once every port
    takes connections (exits the script when it does not within 10 s).

    crt, key: the certificate and key of the HTTPS ports (from certs()).
    logged: each request goes to d/access.log, read by requests().
    locations: {prefix: directives}, e.g. {"/slow/": "limit_rate 20m;"}:
    root served again below each prefix with those directives.
    """
    tls = ("ssl_certificate %s; ssl_certificate_key %s; "
           "ssl_protocols TLSv1.2 TLSv1.3;" % (crt, key))
    paths = "".join(" location %s { %s rewrite ^%s(.*)$ /$1 break; }"
                    % (prefix, directives, prefix)
                    for prefix, directives in (locations or {}).items())
    ports = [(p, listen) for p, listen in ((h2, " ssl http2"), (h1, " ssl"),
                                            (http, "")) if p is not None]
    servers = "".join("  server { listen 127.0.0.1:%d%s;%s%s }\n"
                      % (p, listen, " " + tls if listen else "", paths)
                      for p, listen in ports)
    log = ("log_format bench '$request_uri\\t$status\\t$http_range\\t"
           "$body_bytes_sent';\n  access_log %s/access.log bench;" % d
           if logged else "access_log off;")
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; master_process off; worker_processes 1;
pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path %(d)s/b; proxy_temp_path %(d)s/p;
  fastcgi_temp_path %(d)s/f; uwsgi_temp_path %(d)s/u; scgi_temp_path %(d)s/s;
  %(log)s
  default_type application/zip; root %(root)s;
%(servers)s}
""" % dict(d=d, root=root, log=log, servers=servers))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", d],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    for p, _ in ports:
        while True:
            try:
                socket.create_connection(("127.0.0.1", p), 0.2).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    proc.kill()
                    sys.exit("nginx did not start: " +
                             open(os.path.join(d, "error.log")).read())
                time.sleep(0.05)
    return proc


def requests(d):
    """The requests logged so far (start(logged=True)), in order, each as
    [URI, status, Range header, body bytes sent]."""
    with open(os.path.join(d, "access.log")) as f:
        return [line.rstrip("\n").split("\t") for line in f]


def stop(proc):
    """Stops a server this script started, by its PID."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
