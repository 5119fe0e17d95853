package com.android;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * The state behind TorvaInteractHelper: the profile it answers from, what it did, and how it
 * sends callback messages. The engine configures it once per host with the resolved host profile
 * (a JSON object of plain values). Messages go to the engine through native methods: sendMessage
 * from any thread, sendMessageAfter on the engine's main thread (inside a host call).
 */
public final class TorvaHost {
    static final String LISTENER = "KWTorvaManager";

    static native void sendMessage(String object, String name, String text);

    static native void sendMessageAfter(String object, String name, String text, int frames, double seconds);

    private static Map<String, Object> profile = Collections.emptyMap();
    private static TorvaHostCipher cipher;
    private static boolean splashSeen;
    private static boolean created;
    private static final List<String[]> effects = new ArrayList<>();
    // Answers that a real host sends later come from this thread, as a device's would.
    private static final ExecutorService worker = Executors.newSingleThreadExecutor(task -> {
        Thread thread = new Thread(task, "torva-host-answers");
        thread.setDaemon(true);
        return thread;
    });

    private TorvaHost() {}

    @SuppressWarnings("unchecked")
    public static synchronized void configure(String resolvedProfile) {
        Object parsed = TorvaHostJson.parse(resolvedProfile);
        if (!(parsed instanceof Map)) throw new IllegalArgumentException("the host profile must be a JSON object");
        profile = (Map<String, Object>) parsed;
        String key = text("cipher_key");
        cipher = key.isEmpty() ? null : new TorvaHostCipher(key);
        splashSeen = false;
        created = false;
        synchronized (effects) {
            effects.clear();
        }
    }

    /** What the host did, as a JSON list of [kind, value...] lists. */
    public static String recordedEffects() {
        StringBuilder out = new StringBuilder("[");
        synchronized (effects) {
            for (int i = 0; i < effects.size(); ++i) {
                if (i > 0) out.append(',');
                out.append('[');
                String[] effect = effects.get(i);
                for (int k = 0; k < effect.length; ++k) {
                    if (k > 0) out.append(',');
                    out.append(TorvaHostJson.quote(effect[k]));
                }
                out.append(']');
            }
        }
        return out.append(']').toString();
    }

    /** Waits until the answers queued so far have been sent; false when that took too long. */
    public static boolean awaitIdle(int millis) {
        try {
            worker.submit(() -> {}).get(millis, TimeUnit.MILLISECONDS);
            return true;
        } catch (Exception notYet) {
            return false;
        }
    }

    // ---- for TorvaInteractHelper

    static synchronized Object value(String key) {
        return profile.get(key);
    }

    static String text(String key) {
        Object value = value(key);
        return value instanceof String ? (String) value : "";
    }

    static String textOrNull(String key) {
        Object value = value(key);
        return value instanceof String ? (String) value : null;
    }

    static int integer(String key) {
        Object value = value(key);
        return value instanceof Number ? ((Number) value).intValue() : 0;
    }

    static boolean flag(String key) {
        return Boolean.TRUE.equals(value(key));
    }

    @SuppressWarnings("unchecked")
    static Map<String, Object> map(String key) {
        Object value = value(key);
        return value instanceof Map ? (Map<String, Object>) value : Collections.emptyMap();
    }

    static synchronized TorvaHostCipher cipher() {
        if (cipher == null) throw new IllegalStateException("host profile has no cipher_key");
        return cipher;
    }

    static void effect(String kind, String... values) {
        String[] effect = new String[values.length + 1];
        effect[0] = kind;
        System.arraycopy(values, 0, effect, 1, values.length);
        synchronized (effects) {
            effects.add(effect);
        }
    }

    /** A failure the profile scripts for this method. */
    static void failIfScripted(String method) {
        Object message = map("failures").get(method);
        if (message != null) throw new RuntimeException(message.toString());
    }

    /** The first splash request or helper creation starts the privacy answer and the configuration callback. */
    static void trigger(String after) {
        synchronized (TorvaHost.class) {
            if (after.equals("splash")) {
                if (splashSeen) return;
                splashSeen = true;
            } else {
                if (created) return;
                created = true;
            }
        }
        sendTimed("privacy", after);
        sendTimed("on_get_config", after);
    }

    @SuppressWarnings("unchecked")
    private static void sendTimed(String key, String after) {
        Object value = value(key);
        if (!(value instanceof Map)) return;
        Map<String, Object> message = (Map<String, Object>) value;
        Map<String, Object> when = (Map<String, Object>) message.get("when");
        if (!after.equals(when.get("after"))) return;
        int frames = ((Number) when.get("frames")).intValue();
        double seconds = ((Number) when.get("seconds")).doubleValue();
        sendMessageAfter(LISTENER, (String) message.get("name"), (String) message.get("text"), frames, seconds);
    }

    /** Sends messages, in order, from the answering thread. */
    static void answer(List<String[]> messages) {
        if (messages.isEmpty()) return;
        worker.execute(() -> {
            for (String[] message : messages) sendMessage(LISTENER, message[0], message[1]);
        });
    }
}
