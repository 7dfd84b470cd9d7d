// Checks the C# declarations against the built library: record layouts, the
// no-context and error paths, and (with $TQCARD_COM5 naming a simulator that
// holds a genuine type-0 card, serial 0x01020304) a person record round trip.

using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using TQCardReader;

static class BindingTest
{
    static int passed, failed;

    static void Case(string name, Action body)
    {
        try
        {
            body();
            passed++;
            Console.WriteLine("ok: " + name);
        }
        catch (Exception e)
        {
            failed++;
            Console.WriteLine("FAILED: " + name + ": " + e);
        }
    }

    static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    static TException Throws<TException>(Action body) where TException : Exception
    {
        try
        {
            body();
        }
        catch (TException e)
        {
            return e;
        }
        throw new Exception("expected " + typeof(TException).Name);
    }

    static int Main()
    {
        Case("record sizes and offsets match the packed C layouts", () =>
        {
            var layouts = new object[][]
            {
                new object[] { typeof(CardStruct), 177, "PersonText1", 22 },
                new object[] { typeof(CardStruct), 177, "PersonValue1", 157 },
                new object[] { typeof(CardStruct), 177, "PersonNumber", 173 },
                new object[] { typeof(PersonInfoRecord), 206, "PersonValue1", 135 },
                new object[] { typeof(PersonInfoRecord), 206, "StatusText", 155 },
                new object[] { typeof(CardHead), 24, "BodyChecksum", 12 },
                new object[] { typeof(Data1Record), 279, "Data1Text1", 24 },
                new object[] { typeof(Data1Record), 279, "Data1Message", 225 },
                new object[] { typeof(Data1Record), 279, "ErrorFlag", 275 },
            };
            foreach (object[] row in layouts)
            {
                var type = (Type)row[0];
                Equal((int)row[1], Marshal.SizeOf(type), "SizeOf " + type.Name);
                Equal((int)row[3], (int)Marshal.OffsetOf(type, (string)row[2]),
                      type.Name + "." + row[2]);
            }
        });

        Case("without a context every export answers -1", () =>
        {
            uint serial = 0;
            Equal((short)-1, NativeMethods.TQReadCard(), "TQReadCard");
            Equal((short)-1, NativeMethods.TQGetSerial(ref serial), "TQGetSerial");
            Equal((short)-1, NativeMethods.TQGetMessageUtf8(new byte[8], 8), "TQGetMessageUtf8");
        });

        Case("port 0: no link, the library's message, NoContext once closed", () =>
        {
            var reader = new Reader(0);
            var e = Throws<TQException>(() => reader.ReadCard());
            Equal(TQStatus.PortConflict, e.Status, "status");
            Equal("端口冲突！", e.LibraryMessage, "message");
            reader.Dispose();
            Equal(false, reader.IsOpen, "IsOpen");
            e = Throws<TQException>(() => { var unused = reader.CardType; });
            Equal(TQStatus.NoContext, e.Status, "after Dispose");
        });

        Case("a second reader takes the context; disposing the first leaves it", () =>
        {
            var first = new Reader(0);
            using (var second = new Reader(0))
            {
                Equal(TQStatus.NoContext, Throws<TQException>(() => first.Beep(1)).Status,
                      "first");
                first.Dispose();
                Equal(TQStatus.Ok, second.LastStatus, "second");
            }
        });

        Case("bad arguments are refused before the library is called", () =>
        {
            using (var reader = new Reader(0))
            {
                Throws<ArgumentException>(() => reader.Password = "12345678901");
                Throws<ArgumentException>(() => reader.PublishOperator = "123456789012");
                Throws<ArgumentException>(() => reader.WriteTypeAndPassword(2, "123456789012"));
                Throws<ArgumentException>(() => reader.SetCardStruct(new CardStruct()));
                var record = CardStruct.Create();
                Throws<ArgumentException>(() => Texts.Put(record.PersonText1, "123456789", true, "t1"));
                record.PersonText2 = new byte[4];
                Throws<ArgumentException>(() => reader.SetCardStruct(record));

                // A 9-byte PersonText1 is refused however it was put there: the
                // library would keep 8 of them.
                record = CardStruct.Create();
                Throws<ArgumentException>(() => record.Text1 = "12345678X");
                Equal("", record.Text1, "Text1 after a refused text");
                Texts.Put(record.PersonText1, "12345678X", false, "PersonText1");
                var refused = Throws<ArgumentException>(() => reader.SetCardStruct(record));
                if (!refused.Message.StartsWith("PersonText1: its last byte must be zero"))
                    throw new Exception("message: " + refused.Message);
                record.Text1 = "12345678";  // what fits
                Equal("12345678", record.Text1, "Text1");
                var widths = new KeyValuePair<string, int>[]
                {
                    new KeyValuePair<string, int>("Text2", 2), new KeyValuePair<string, int>("Text3", 18),
                    new KeyValuePair<string, int>("Text7", 10), new KeyValuePair<string, int>("PasswordText", 10),
                    new KeyValuePair<string, int>("OperatorText", 11),
                };
                foreach (var width in widths)
                {
                    PropertyInfo property = typeof(CardStruct).GetProperty(width.Key);
                    object boxed = record;
                    property.SetValue(boxed, new string('x', width.Value));
                    Equal(new string('x', width.Value), (string)property.GetValue(boxed), width.Key);
                    var e = Throws<TargetInvocationException>(
                        () => property.SetValue(boxed, new string('x', width.Value + 1)));
                    Equal(typeof(ArgumentException), e.InnerException.GetType(), width.Key + " + 1");
                }
                // A setter that reached the library would have left NoData.
                Equal(TQStatus.Ok, reader.LastStatus, "status");
            }
        });

        Case("exceptions: typed status, the standard constructors, one family", () =>
        {
            var inner = new InvalidOperationException("inner");
            Equal(TQStatus.Unknown, new TQException().Status, "()");
            Equal("words", new TQException("words").LibraryMessage, "(message)");
            Equal(inner, new TQException("words", inner).InnerException, "(message, inner)");
            Equal(TQStatus.CardNotReady, new TQException(TQStatus.CardNotReady, "m").Status, "status");
            TQException library = new TQLibraryException("gone", inner);
            Equal(TQStatus.NoContext, library.Status, "library");
            Equal(true, library.Message.StartsWith("gone"), "library message");
        });

        Case("ports by name", () =>
        {
            string device;
            var cases = new object[][]
            {
                new object[] { "5", 5, null }, new object[] { "COM5", 5, null },
                new object[] { "com256", 256, null }, new object[] { "\\\\.\\COM9", 9, null },
                new object[] { "/dev/ttyUSB0", 0, "/dev/ttyUSB0" },
                new object[] { "/dev/serial/by-id/usb-X-port0", 0, "/dev/serial/by-id/usb-X-port0" },
            };
            foreach (object[] c in cases)
            {
                Equal((int)c[1], Ports.Parse((string)c[0], out device), (string)c[0]);
                Equal((string)c[2], device, (string)c[0] + " device");
            }
            foreach (string bad in new[] { "COM0", "COM257", "257", "COMX", "ttyUSB0", "" })
                Throws<ArgumentException>(() => Ports.Parse(bad, out device));
            Throws<ArgumentOutOfRangeException>(() => new Reader(257));
            Throws<ArgumentOutOfRangeException>(() => new Reader(-1));
        });

        Case("a Reader collected undisposed releases the context", () =>
        {
            Func<WeakReference> open = () => new WeakReference(new Reader(0));
            WeakReference weak = open();
            for (int i = 0; i < 5 && weak.IsAlive; i++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            Equal(false, weak.IsAlive, "collected");
            Equal((short)-1, NativeMethods.TQReadCard(), "no context after the finalizer");
        });

        Case("the assembly and the .csproj carry the CMake project version", () =>
        {
            string version = Environment.GetEnvironmentVariable("TQ_VERSION");
            if (string.IsNullOrEmpty(version)) throw new Exception("TQ_VERSION is not set");
            Equal(new Version(version + ".0"), typeof(Reader).Assembly.GetName().Version, "assembly");
            // The .csproj's own pattern, applied as MSBuild applies it.
            string csproj = File.ReadAllText(Environment.GetEnvironmentVariable("TQ_CSPROJ"));
            Match element = Regex.Match(csproj, "<VersionPrefix>.*'\\)\\), '(.*)'\\)\\.Value\\)</VersionPrefix>");
            if (!element.Success) throw new Exception("no VersionPrefix of the expected form");
            string pattern = element.Groups[1].Value.Replace("&lt;", "<");
            string cmake = File.ReadAllText(Environment.GetEnvironmentVariable("TQ_CMAKELISTS"));
            Equal(version, Regex.Match(cmake, pattern).Value, "VersionPrefix");
        });

        if (Environment.GetEnvironmentVariable("TQCARD_COM5") != null)
        {
            Case("simulator: card number, read, person record round trip", () =>
            {
                using (var reader = new Reader(5))
                {
                    Equal("0016909060", reader.CardNumber(), "card number");
                    reader.ReadCard();
                    Equal(0x01020304u, reader.Serial, "serial");
                    Equal((byte)0, reader.CardType, "type");

                    var record = CardStruct.Create();
                    record.CardTypeCode = 2;
                    record.PasswordText = "密码12345A";  // 10 bytes in GBK: the full width
                    record.OperatorText = "发卡员";
                    record.Text1 = "张三";
                    record.Text4 = "北京市东城区";
                    Texts.Put(record.PersonText7, "0123456789", true, "text7");
                    record.PersonValue1 = 12.5;
                    record.PersonValue2 = -3.25;
                    record.PersonNumber = 42;
                    reader.SetCardStruct(record);

                    PersonInfoRecord info = reader.GetPersonInfo();
                    Equal("张三", info.Text1, "text1");
                    Equal("北京市东城区", Texts.Decode(info.PersonText4), "text4");
                    Equal("0123456789", Texts.Decode(info.PersonText7), "text7");
                    Equal("", Texts.Decode(info.PersonText2), "text2");
                    Equal(12.5, info.PersonValue1, "value1");
                    Equal(-3.25, info.PersonValue2, "value2");
                    Equal(42, info.PersonNumber, "number");
                    Equal("", Texts.Decode(info.StatusText), "status text");
                    Equal("密码12345A", reader.Password, "full-width password");
                    Equal("发卡员", reader.PublishOperator, "operator");
                    Equal((byte)2, reader.TrailerType(), "trailer type");

                    CardHead head = reader.GetCardHead();
                    Equal(6, head.Reserved1.Length, "head reserved bytes");
                    var e = Throws<TQException>(() => reader.GetData1());
                    Equal("卡上数据已损坏", e.LibraryMessage, "data-1 of a person card");

                    // Straight into the trailers: 11 bytes, no terminator.
                    reader.WriteTypeAndPassword(2, "全角密码123");
                    Equal("全角密码123", Texts.Decode(reader.TrailerPassword()), "trailer password");
                    reader.ReadCard();
                    reader.Password = "密码12345A";
                    reader.WriteCard();
                    Equal("密码12345A", reader.Password, "password set and written");
                }
            });

            Case("simulator: a device path and a COM name", () =>
            {
                string pty = Environment.GetEnvironmentVariable("TQCARD_COM5");
                using (var reader = new Reader("COM5"))
                    Equal("0016909060", reader.CardNumber(), "COM5");
                Environment.SetEnvironmentVariable("TQCARD_COM5", null);
                try
                {
                    using (var reader = new Reader(pty))
                    {
                        Equal(pty, reader.Device, "device");
                        Equal(pty, Environment.GetEnvironmentVariable("TQCARD_COM" + reader.Port), "mapping");
                        Equal("0016909060", reader.CardNumber(), "by path");
                    }
                    Equal(null, Environment.GetEnvironmentVariable("TQCARD_COM256"), "mapping removed");
                    // Replaced by a second Reader on the same device: the first one's
                    // Dispose leaves the mapping the second relies on.
                    var first = new Reader(pty);
                    using (var second = new Reader(pty))
                    {
                        Equal(first.Port, second.Port, "one mapping");
                        first.Dispose();
                        Equal(pty, Environment.GetEnvironmentVariable("TQCARD_COM" + second.Port), "kept");
                        Equal("0016909060", second.CardNumber(), "second");
                    }
                    Equal(null, Environment.GetEnvironmentVariable("TQCARD_COM256"), "then removed");
                    // A failed open says why, as the Python binding and tqcard do.
                    string plain = Path.GetTempFileName();
                    try
                    {
                        foreach (var c in new[] {
                                     new[] { "/dev/nonexistent-tty", "no such device [端口冲突！]" },
                                     new[] { plain, "not a terminal, so not a serial port [端口冲突！]" } })
                        {
                            var e = Throws<TQException>(() => new Reader(c[0]));
                            Equal(TQStatus.PortConflict, e.Status, "status of " + c[0]);
                            Equal("open " + c[0] + " (COM256): " + c[1], e.LibraryMessage, "reason");
                        }
                    }
                    finally
                    {
                        File.Delete(plain);
                    }
                }
                finally
                {
                    Environment.SetEnvironmentVariable("TQCARD_COM5", pty);
                }
            });
        }
        else
        {
            Console.WriteLine("note: TQCARD_COM5 not set, the simulator cases did not run");
        }

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
