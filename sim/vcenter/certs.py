"""Test certificates of the simulated vCenter Server.

Everything is made with the openssl program, once per state directory: a test
CA, a server certificate signed by it (localhost, 127.0.0.1, 127.0.0.2, ::1;
a second server on 127.0.0.2 serves as "another host" in tests), an empty CRL
of the CA, and a second, unrelated CA with its own server certificate that the
"untrusted certificate" switch presents instead.
"""

import hashlib
import io
import os
import ssl
import subprocess
import tempfile
import zipfile

OPENSSL = "/usr/bin/openssl"
SERVER_SAN = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1"


class CertificateSet:
    """Paths of one generated set; a set is kept in a subdirectory of its own."""

    def __init__(self, directory):
        self.directory = directory
        self.ca_cert = os.path.join(directory, "ca.pem")
        self.ca_key = os.path.join(directory, "ca.key")
        self.crl = os.path.join(directory, "ca.crl.pem")
        self.server_cert = os.path.join(directory, "server.pem")
        self.server_key = os.path.join(directory, "server.key")

    def complete(self):
        return all(os.path.isfile(p) for p in
                   (self.ca_cert, self.ca_key, self.crl, self.server_cert, self.server_key))


def _run(args, cwd):
    proc = subprocess.run([OPENSSL] + args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stdout.strip()))
    return proc.stdout


def _new_key(path, cwd):
    _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-out", path], cwd)
    os.chmod(os.path.join(cwd, path), 0o600)


def _generate(work, ca_name):
    """Creates a CA, its CRL and a server certificate inside `work`."""
    _new_key("ca.key", work)
    _run(["req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "3650",
          "-subj", "/O=Korvax test/CN=" + ca_name,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign",
          "-addext", "subjectKeyIdentifier=hash"], work)
    _new_key("server.key", work)
    _run(["req", "-new", "-key", "server.key", "-out", "server.csr",
          "-subj", "/O=Korvax test/CN=localhost"], work)
    with open(os.path.join(work, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyAgreement\n"
                "extendedKeyUsage=serverAuth\n" % SERVER_SAN)
    _run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
          "-set_serial", "0x%x" % int.from_bytes(os.urandom(8), "big"),
          "-days", "825", "-sha256", "-extfile", "server.ext", "-out", "server.pem"], work)
    with open(os.path.join(work, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=sim\n[sim]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
                "default_md=sha256\ndefault_crl_days=3650\n")
    open(os.path.join(work, "index.txt"), "w").close()
    with open(os.path.join(work, "crlnumber"), "w") as f:
        f.write("01\n")
    _run(["ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "ca.key", "-cert", "ca.pem",
          "-out", "ca.crl.pem"], work)


def ensure(directory, ca_name):
    """Returns the certificate set in `directory`, generating it when missing."""
    certs = CertificateSet(directory)
    if certs.complete():
        return certs
    parent = os.path.dirname(directory)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".certs-", dir=parent)
    _generate(work, ca_name)
    try:
        os.rename(work, directory)
    except OSError:
        # Another start won the race or an incomplete set is in the way.
        if not CertificateSet(directory).complete():
            raise
    return CertificateSet(directory)


def thumbprint(cert_path):
    """SHA-1 of the certificate's DER form, colon-separated upper-case hex."""
    with open(cert_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha1(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def subject_hash(cert_path):
    return _run(["x509", "-noout", "-subject_hash", "-in", cert_path],
                os.path.dirname(cert_path)).strip()


def bundle(certs):
    """The zip archive served at /certs/download.zip, as bytes."""
    name = subject_hash(certs.ca_cert)
    with open(certs.ca_cert, "rb") as f:
        ca = f.read()
    with open(certs.crl, "rb") as f:
        crl = f.read()
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("certs/lin/%s.0" % name, ca)
        z.writestr("certs/lin/%s.r0" % name, crl)
        z.writestr("certs/mac/%s.0" % name, ca)
        z.writestr("certs/mac/%s.r0" % name, crl)
        z.writestr("certs/win/%s.0.crt" % name, ca)
        z.writestr("certs/win/%s.0.crl" % name, crl)
    return out.getvalue()


def server_context(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(certs.server_cert, certs.server_key)
    return ctx
