package com.android;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.SecureRandom;
import java.util.Base64;
import javax.crypto.AEADBadTagException;
import javax.crypto.Cipher;
import javax.crypto.Mac;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * AES-256-GCM texts (base64 of nonce | ciphertext | tag) and the HMAC-SHA256 request signature,
 * the same as the desktop host's, so either host reads the other's texts.
 */
final class TorvaHostCipher {
    private static final int NONCE_SIZE = 12;
    private static final int TAG_BITS = 128;
    private static final SecureRandom RANDOM = new SecureRandom();

    private final SecretKeySpec key;

    TorvaHostCipher(String hexKey) {
        if (hexKey.length() != 64) throw new IllegalArgumentException("a host cipher key is 64 hexadecimal digits");
        byte[] bytes = new byte[32];
        for (int i = 0; i < 32; ++i) bytes[i] = (byte) Integer.parseInt(hexKey.substring(2 * i, 2 * i + 2), 16);
        key = new SecretKeySpec(bytes, "AES");
    }

    String encipher(String plain) {
        try {
            byte[] nonce = new byte[NONCE_SIZE];
            RANDOM.nextBytes(nonce);
            Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
            cipher.init(Cipher.ENCRYPT_MODE, key, new GCMParameterSpec(TAG_BITS, nonce));
            byte[] sealed = cipher.doFinal(plain.getBytes(StandardCharsets.UTF_8));
            byte[] out = new byte[NONCE_SIZE + sealed.length];
            System.arraycopy(nonce, 0, out, 0, NONCE_SIZE);
            System.arraycopy(sealed, 0, out, NONCE_SIZE, sealed.length);
            return Base64.getEncoder().encodeToString(out);
        } catch (GeneralSecurityException failed) {
            throw new IllegalStateException("AES-GCM encryption failed", failed);
        }
    }

    String decipher(String text) {
        byte[] sealed;
        try {
            sealed = Base64.getDecoder().decode(text);
        } catch (IllegalArgumentException bad) {
            throw new IllegalArgumentException("cannot decipher: not base64");
        }
        if (sealed.length < NONCE_SIZE + TAG_BITS / 8) throw new IllegalArgumentException("cannot decipher: too short");
        try {
            Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
            cipher.init(Cipher.DECRYPT_MODE, key, new GCMParameterSpec(TAG_BITS, sealed, 0, NONCE_SIZE));
            byte[] plain = cipher.doFinal(sealed, NONCE_SIZE, sealed.length - NONCE_SIZE);
            return new String(plain, StandardCharsets.UTF_8);
        } catch (AEADBadTagException bad) {
            throw new IllegalArgumentException("cannot decipher: authentication failed");
        } catch (GeneralSecurityException failed) {
            throw new IllegalStateException("AES-GCM decryption failed", failed);
        }
    }

    static String ngister(String secret, String route, String time, String nonce) {
        try {
            Mac mac = Mac.getInstance("HmacSHA256");
            mac.init(new SecretKeySpec(secret.getBytes(StandardCharsets.UTF_8), "HmacSHA256"));
            byte[] digest = mac.doFinal((route + "\n" + time + "\n" + nonce).getBytes(StandardCharsets.UTF_8));
            StringBuilder hex = new StringBuilder(digest.length * 2);
            for (byte b : digest) hex.append(String.format("%02x", b & 0xff));
            return hex.toString();
        } catch (GeneralSecurityException failed) {
            throw new IllegalStateException("HMAC-SHA256 failed", failed);
        }
    }
}
