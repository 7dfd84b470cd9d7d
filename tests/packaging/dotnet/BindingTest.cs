// Checks the C# declarations against the built library: record layouts, the
// no-context and error paths, and (with $TQCARD_COM5 naming a simulator that
// holds a genuine type-0 card, serial 0x01020304) a person record round trip.

using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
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
            Equal((short)TQStatus.PortConflict, e.Status, "status");
            Equal("端口冲突！", e.LibraryMessage, "message");
            reader.Dispose();
            Equal(false, reader.IsOpen, "IsOpen");
            e = Throws<TQException>(() => { var unused = reader.CardType; });
            Equal((short)TQStatus.NoContext, e.Status, "after Dispose");
        });

        Case("a second reader takes the context; disposing the first leaves it", () =>
        {
            var first = new Reader(0);
            using (var second = new Reader(0))
            {
                Equal((short)TQStatus.NoContext, Throws<TQException>(() => first.Beep(1)).Status,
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
                // A setter that reached the library would have left NoData.
                Equal(TQStatus.Ok, reader.LastStatus, "status");
            }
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
                    Texts.Put(record.Password, "secret", false, "password");
                    Texts.Put(record.PublishOperator, "发卡员", false, "operator");
                    Texts.Put(record.PersonText1, "张三", true, "text1");
                    Texts.Put(record.PersonText4, "北京市东城区", true, "text4");
                    Texts.Put(record.PersonText7, "0123456789", true, "text7");
                    record.PersonValue1 = 12.5;
                    record.PersonValue2 = -3.25;
                    record.PersonNumber = 42;
                    reader.SetCardStruct(record);

                    PersonInfoRecord info = reader.GetPersonInfo();
                    Equal("张三", Texts.Decode(info.PersonText1), "text1");
                    Equal("北京市东城区", Texts.Decode(info.PersonText4), "text4");
                    Equal("0123456789", Texts.Decode(info.PersonText7), "text7");
                    Equal("", Texts.Decode(info.PersonText2), "text2");
                    Equal(12.5, info.PersonValue1, "value1");
                    Equal(-3.25, info.PersonValue2, "value2");
                    Equal(42, info.PersonNumber, "number");
                    Equal("", Texts.Decode(info.StatusText), "status text");
                    Equal("secret", reader.Password, "password");
                    Equal("发卡员", reader.PublishOperator, "operator");
                    Equal((byte)2, reader.TrailerType(), "trailer type");

                    CardHead head = reader.GetCardHead();
                    Equal(6, head.Reserved1.Length, "head reserved bytes");
                    var e = Throws<TQException>(() => reader.GetData1());
                    Equal("卡上数据已损坏", e.LibraryMessage, "data-1 of a person card");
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
