"""Certificates made at test time: a CA, and server and client certificates it
signs, good and bad. Each server file holds the certificate and then the CA's
(the chain a server sends); every server certificate but the weak one has the
one key, and both client certificates the client's key."""

import datetime
import ipaddress
from pathlib import Path
from typing import NamedTuple

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID


class Pki(NamedTuple):
    ca: Path          # the CA's certificate (PEM): what a client trusts
    key: Path         # the servers' key
    server: Path      # for localhost and 127.0.0.1
    wrong_host: Path  # for elsewhere.example only
    expired: Path     # for localhost and 127.0.0.1, expired yesterday
    cn_only: Path     # CN=localhost, without subjectAltName
    weak: Path        # for localhost and 127.0.0.1, with an RSA key of 1024 bits (weak_key)
    weak_key: Path
    client: Path      # a client's certificate (its key client_key; encrypted with PASSWORD too)
    client_key: Path
    client_key_encrypted: Path
    stranger: Path    # a client certificate of the client's key, signed by another CA


PASSWORD = "s3cret pass"


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_pem(key, password: str | None = None) -> bytes:
    encryption = (serialization.BestAvailableEncryption(password.encode()) if password
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption)


def make_pki(where: Path) -> Pki:
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def authority(name: str):
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = (x509.CertificateBuilder().subject_name(_name(name)).issuer_name(_name(name))
              .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
              .not_valid_before(now - day).not_valid_after(now + 30 * day)
              .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
              .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                           content_commitment=False, key_encipherment=False, data_encipherment=False,
                                           key_agreement=False, encipher_only=False, decipher_only=False),
                             critical=True)
              .sign(ca_key, hashes.SHA256()))
        return ca, ca_key

    ca, ca_key = authority("zorvel test CA")
    key = ec.generate_private_key(ec.SECP256R1())
    client_key = ec.generate_private_key(ec.SECP256R1())
    weak_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)

    def server(names: list[x509.GeneralName] | None, valid_until: datetime.datetime, subject: str = "zorvel test server",
               usage=x509.oid.ExtendedKeyUsageOID.SERVER_AUTH, public=key.public_key(), signer=(ca, ca_key)) -> bytes:
        builder = (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(signer[0].subject)
                   .public_key(public).serial_number(x509.random_serial_number())
                   .not_valid_before(now - 10 * day).not_valid_after(valid_until)
                   .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
        if names is not None:
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        return _pem(builder.sign(signer[1], hashes.SHA256())) + _pem(signer[0])

    local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    files = {
        "ca": _pem(ca),
        "key": _key_pem(key),
        "server": server(local, now + 30 * day),
        "wrong_host": server([x509.DNSName("elsewhere.example")], now + 30 * day),
        "expired": server(local, now - day),
        "cn_only": server(None, now + 30 * day, subject="localhost"),
        "weak": server(local, now + 30 * day, public=weak_key.public_key()),
        "weak_key": _key_pem(weak_key),
        "client": server(None, now + 30 * day, "zorvel test client", x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH,
                         client_key.public_key()),
        "client_key": _key_pem(client_key),
        "client_key_encrypted": _key_pem(client_key, PASSWORD),
        "stranger": server(None, now + 30 * day, "zorvel test client", x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH,
                           client_key.public_key(), authority("another CA")),
    }
    paths = {}
    for name, data in files.items():
        paths[name] = where / f"{name}.pem"
        paths[name].write_bytes(data)
    return Pki(**paths)
