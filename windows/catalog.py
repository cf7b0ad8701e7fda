"""The ASN.1 of a Windows catalog file (.cat), for asn1crypto.

A catalog is PKCS#7 signed data whose content is a certificate trust list
(szOID_CTL) with one entry per package file. An entry is named by the
file's hash, as the upper-case hexadecimal digits in UTF-16LE, and carries
the attributes Windows reads when it looks a file up: its name and the
operating systems it is for (name-value pairs), the subject interface
package that hashes it (member info), and the hash itself in the form of an
Authenticode indirect-data record (SpcIndirectDataContent).

Used by make_catalog.py (writes one) and tests/windows/check_catalog.py
(reads one)."""
from asn1crypto import algos, cms, core

OID_CTL = "1.3.6.1.4.1.311.10.1"
OID_CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
OID_CATALOG_LIST_MEMBER = "1.3.6.1.4.1.311.12.1.2"
OID_CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
OID_CAT_MEMBERINFO = "1.3.6.1.4.1.311.12.2.2"
OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
OID_SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
OID_SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"

# Subject interface packages: the one for PE images hashes as Authenticode
# does (checksum, certificate-table entry and certificate table left out);
# the flat one hashes the whole file.
SIP_PE_IMAGE = "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}"
SIP_FLAT = "{DE351A42-8E59-11D0-8C47-00C04FC295EE}"
MEMBER_INFO_VERSION = 512
# CRYPTCAT_ATTR_AUTHENTICATED | CRYPTCAT_ATTR_DATAASCII | CRYPTCAT_ATTR_NAMEASCII
NAMEVALUE_FLAGS = 0x10010001


class CatalogNameValue(core.Sequence):
    _fields = [
        ("tag", core.BMPString),
        ("flags", core.Integer),
        ("value", core.OctetString),  # UTF-16LE, NUL-terminated
    ]


class CatalogMemberInfo(core.Sequence):
    _fields = [
        ("subject_guid", core.BMPString),
        ("cert_version", core.Integer),
    ]


class SpcString(core.Choice):
    _alternatives = [
        ("unicode", core.BMPString, {"implicit": 0}),
        ("ascii", core.IA5String, {"implicit": 1}),
    ]


class SpcLink(core.Choice):
    _alternatives = [
        ("url", core.IA5String, {"implicit": 0}),
        ("moniker", core.Any, {"implicit": 1}),
        ("file", SpcString, {"explicit": 2}),
    ]


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [
        ("type", core.ObjectIdentifier),
        ("value", core.Any, {"optional": True}),
    ]


class DigestInfo(core.Sequence):
    _fields = [
        ("digest_algorithm", algos.DigestAlgorithm),
        ("digest", core.OctetString),
    ]


class SpcIndirectDataContent(core.Sequence):
    _fields = [
        ("data", SpcAttributeTypeAndOptionalValue),
        ("message_digest", DigestInfo),
    ]


class MemberAttribute(core.Sequence):
    _fields = [
        ("type", core.ObjectIdentifier),
        ("values", core.SetOf, {"spec": core.Any}),
    ]


class MemberAttributes(core.SetOf):
    _child_spec = MemberAttribute


class TrustedSubject(core.Sequence):
    _fields = [
        ("identifier", core.OctetString),
        ("attributes", MemberAttributes, {"optional": True}),
    ]


class TrustedSubjects(core.SequenceOf):
    _child_spec = TrustedSubject


class CatalogExtension(core.Sequence):
    _fields = [
        ("extn_id", core.ObjectIdentifier),
        ("critical", core.Boolean, {"default": False}),
        ("extn_value", core.OctetString),
    ]


class CatalogExtensions(core.SequenceOf):
    _child_spec = CatalogExtension


class SubjectUsage(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class CertificateTrustList(core.Sequence):
    _fields = [
        ("version", core.Integer, {"default": 0}),
        ("subject_usage", SubjectUsage),
        ("list_identifier", core.OctetString, {"optional": True}),
        ("sequence_number", core.Integer, {"optional": True}),
        ("this_update", core.UTCTime),
        ("next_update", core.UTCTime, {"optional": True}),
        ("subject_algorithm", algos.DigestAlgorithm),
        ("trusted_subjects", TrustedSubjects, {"optional": True}),
        ("extensions", CatalogExtensions, {"explicit": 0, "optional": True}),
    ]


# PKCS#7 signed data (version 1) carries its content as it is, not wrapped
# in an octet string: asn1crypto parses it by content type.
cms.ContentType._map[OID_CTL] = "certificate_trust_list"
cms.ContentInfo._oid_specs["certificate_trust_list"] = CertificateTrustList
cms.ContentType._map[OID_SPC_INDIRECT_DATA] = "spc_indirect_data"
cms.ContentInfo._oid_specs["spc_indirect_data"] = SpcIndirectDataContent


def tag_of(digest):
    """The entry name Windows looks a file up by."""
    return digest.hex().upper().encode("utf-16-le")


def name_value(tag, value):
    return CatalogNameValue({"tag": tag, "flags": NAMEVALUE_FLAGS,
                             "value": (value + "\0").encode("utf-16-le")})


def text_of(name_value_record):
    return name_value_record["value"].native.decode("utf-16-le").rstrip("\0")
