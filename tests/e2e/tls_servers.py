"""TLS fixtures of the HTTPS tests: certificates made with the `openssl` command (a test CA,
a good server certificate for 127.0.0.1, localhost and ::1, an expired one, one for another
name, a self-signed one) and a private nginx serving one directory over TLS on a free port per
certificate, on 127.0.0.1 and, where the machine has it, on [::1]; HTTP/2 on request."""
import subprocess
from pathlib import Path

from conftest import free_port
from http_servers import NGINX, _stop, _wait_listening, read_access_log

OPENSSL = "/usr/bin/openssl"


def _run(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certificates(d: Path) -> dict:
    """Writes the CA and the server certificates into `d`; returns {name: (cert, key)}."""
    d.mkdir(parents=True, exist_ok=True)
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "30", "-subj", "/CN=Zubo Test CA", cwd=d)
    (d / "good.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost,IP:::1\n")
    (d / "other.ext").write_text("subjectAltName=DNS:other.invalid\n")
    for name in ("good", "other"):
        _run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
             "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
        _run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "30", "-extfile", f"{name}.ext", "-out", f"{name}.pem",
             cwd=d)
    # Expired: signed by the CA with a validity that ended long ago.
    (d / "db").mkdir(exist_ok=True)
    (d / "db" / "index.txt").write_text("")
    (d / "ca.cnf").write_text(f"""[ca]
default_ca = test
[test]
database = {d}/db/index.txt
new_certs_dir = {d}/db
serial = {d}/db/serial
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = ext
[any]
commonName = supplied
[ext]
subjectAltName = IP:127.0.0.1,DNS:localhost,IP:::1
""")
    (d / "db" / "serial").write_text("1000\n")
    _run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "expired.key",
         "-out", "expired.csr", "-subj", "/CN=expired", cwd=d)
    _run("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
         "-in", "expired.csr", "-out", "expired.pem", "-startdate", "20200101000000Z",
         "-enddate", "20200201000000Z", "-notext", cwd=d)
    (d / "self.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out",
         "self.pem", "-days", "30", "-subj", "/CN=self", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost", cwd=d)
    return {n: (d / f"{n}.pem", d / f"{n}.key") for n in ("good", "other", "expired", "self")}


class TlsNginx:
    """nginx with one TLS server per certificate (ports in `ports`), all serving `root`; the
    good certificate also listens on [::1] when `ipv6`. `extra` goes into every server block."""

    def __init__(self, workdir: Path, root: Path, certs: dict, ipv6: bool, extra: str = "",
                 http2: bool = False, log_format: str = "$host_header $request $connection"):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ports = {name: free_port() for name in certs}
        servers = []
        for name, (cert, key) in certs.items():
            ssl = "ssl http2" if http2 else "ssl"
            listen = f"listen 127.0.0.1:{self.ports[name]} {ssl};"
            if ipv6 and name == "good":
                listen += f" listen [::1]:{self.ports[name]} {ssl};"
            servers.append(f"""  server {{
    {listen}
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
    {extra}
  }}""")
        conf = self.dir / "nginx.conf"
        conf.write_text(f"""
worker_processes 1;
master_process off;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format hosts '{log_format}';
  map $http_host $host_header {{ default $http_host; }}
  access_log {self.dir}/access.log hosts;
  client_body_temp_path {self.dir}/tmp_body;
  proxy_temp_path {self.dir}/tmp_proxy;
  fastcgi_temp_path {self.dir}/tmp_fcgi;
  uwsgi_temp_path {self.dir}/tmp_uwsgi;
  scgi_temp_path {self.dir}/tmp_scgi;
  types {{ text/html html htm; text/plain txt; }}
  default_type application/octet-stream;
{chr(10).join(servers)}
}}
""")
        self.proc = subprocess.Popen([NGINX, "-p", str(self.dir), "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for port in self.ports.values():
                _wait_listening(port, self.proc, "nginx")
        except Exception:
            _stop(self.proc)
            raise

    def url(self, name="good", path="/", host="127.0.0.1"):
        return f"https://{host}:{self.ports[name]}{path}"

    def access_log(self, min_lines: int = 0) -> str:
        return read_access_log(self.dir / "access.log", min_lines)

    def stop(self):
        _stop(self.proc)
