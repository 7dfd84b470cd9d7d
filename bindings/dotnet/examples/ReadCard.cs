// Reads the card on COM port N (default 5) and prints what it holds.
//   mono ReadCard.exe [PORT]

using System;
using TQCardReader;

static class ReadCard
{
    static int Main(string[] args)
    {
        ushort port = args.Length > 0 ? ushort.Parse(args[0]) : (ushort)5;
        try
        {
            using (var reader = new Reader(port))
            {
                Console.WriteLine("card number: " + reader.CardNumber());
                reader.ReadCard();
                Console.WriteLine("serial: 0x" + reader.Serial.ToString("X8") + " type: " + reader.CardType);
                PersonInfoRecord info = reader.GetPersonInfo();
                Console.WriteLine("person: " + Texts.Decode(info.PersonText1) + " " +
                                  Texts.Decode(info.StatusText));
            }
        }
        catch (TQException e)
        {
            Console.Error.WriteLine("reader: " + e.Message);
            return 1;
        }
        return 0;
    }
}
