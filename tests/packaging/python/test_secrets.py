"""Errors of the wrapper never quote a password back."""

import unittest

from tqcardreader import CardStruct
from tqcardreader.records import encode_text


class PasswordErrorTests(unittest.TestCase):
    def test_encoding_errors_do_not_quote_a_password(self):
        secret = "S3cret\U0001F600"  # the emoji is not in GBK
        for make in (lambda: CardStruct(2, secret).to_bytes(),
                     lambda: encode_text(secret, 11, "password")):
            with self.assertRaises(ValueError) as caught:
                make()
            self.assertNotIn("S3cret", str(caught.exception))
            self.assertIn("password", str(caught.exception))
        # Other texts are still quoted, which helps to find the bad one.
        with self.assertRaises(ValueError) as caught:
            CardStruct(2, text4="name\U0001F600").to_bytes()
        self.assertIn("name", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
