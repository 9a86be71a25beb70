"""Certificates made at test time: a CA, and server certificates it signs, good
and bad. Each server file holds the certificate and then the CA's (the chain a
server sends); every server certificate has the one key."""

import datetime
import ipaddress
from pathlib import Path
from typing import NamedTuple

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


class Pki(NamedTuple):
    ca: Path          # the CA's certificate (PEM): what a client trusts
    key: Path         # the servers' key
    server: Path      # for localhost and 127.0.0.1
    wrong_host: Path  # for elsewhere.example only
    expired: Path     # for localhost and 127.0.0.1, expired yesterday


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def make_pki(where: Path) -> Pki:
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("zorvel test CA")).issuer_name(_name("zorvel test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - day).not_valid_after(now + 30 * day)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())

    def server(names: list[x509.GeneralName], valid_until: datetime.datetime) -> bytes:
        cert = (x509.CertificateBuilder().subject_name(_name("zorvel test server")).issuer_name(ca.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - 10 * day).not_valid_after(valid_until)
                .add_extension(x509.SubjectAlternativeName(names), critical=False)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        return _pem(cert) + _pem(ca)

    local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    files = {
        "ca": _pem(ca),
        "key": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()),
        "server": server(local, now + 30 * day),
        "wrong_host": server([x509.DNSName("elsewhere.example")], now + 30 * day),
        "expired": server(local, now - day),
    }
    paths = {}
    for name, data in files.items():
        paths[name] = where / f"{name}.pem"
        paths[name].write_bytes(data)
    return Pki(**paths)
